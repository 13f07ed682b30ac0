// The analysis run: one FFmpeg child writes the thumbnail sprite and streams
// the audio as mono 8 kHz s16 for the waveform peaks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nuvra::native_media {

inline constexpr std::uint32_t kSpriteMaxThumbs = 240;
inline constexpr std::uint32_t kSpriteMaxColumns = 16;
inline constexpr std::uint32_t kSpriteTileHeight = 96;

struct SpriteLayout {
  double interval = 0;  // seconds, whole milliseconds, at least 0.25
  std::uint32_t count = 0;
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  std::uint32_t tile_height = kSpriteTileHeight;
  bool operator==(const SpriteLayout&) const = default;
};

// From the probed duration; an unusable duration (0, negative, not finite)
// counts as one second.
SpriteLayout compute_sprite_layout(double duration);

// Shortest decimal text that reads back as the same double, never with an
// exponent or trailing zeros: 0.25, 0.417, 15.
std::string format_decimal(double v);

// "fps=1/{interval},scale=-2:96:flags=bilinear,tile={columns}x{rows}".
std::string sprite_filter(const SpriteLayout& layout);

// The argument vector after the program: `head` (the common prefix and the
// input restriction), "-i" and the source, then the sprite output when there
// is video and the PCM on standard output when there is audio.
std::vector<std::string> analysis_args(const std::vector<std::string>& head, const std::string& source, bool has_video,
                                       bool has_audio, const SpriteLayout& layout, const std::string& sprite_part);

// Pixel width from the frame header of a baseline or progressive JPEG;
// nothing when the file cannot be read or is not a JPEG.
std::optional<std::uint32_t> jpeg_pixel_width(const std::filesystem::path& path);

}  // namespace nuvra::native_media
