// The analysis run: one FFmpeg child writes the thumbnail sprite and streams
// the audio as mono 8 kHz s16 for the waveform peaks.
#pragma once

#ifndef NUVRA_BUILDING_NATIVE_MEDIA
#error "native_media/analysis.h is private to nuvra_native_media"
#endif

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "native_media/entries.h"
#include "native_media/ffmpeg_runner.h"
#include "native_media/peaks.h"
#include "native_media/probe.h"
#include "runtime/expected.h"
#include "runtime/fd.h"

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

// "fps=1/{interval}:eof_action=pass,scale=-2:96:flags=bilinear,tile={columns}x{rows}".
std::string sprite_filter(const SpriteLayout& layout);

// The argument vector after the program: `source_args` (the common prefix,
// the input restriction, "-i" and the source), then the sprite output when
// there is video and the PCM on standard output when there is audio. The
// video map skips attached pictures.
std::vector<std::string> analysis_args(const std::vector<std::string>& source_args, bool has_video, bool has_audio,
                                       const SpriteLayout& layout, const std::string& sprite_part);

// A larger sprite is not one (240 tiles of 96 pixels' height fit in far less).
inline constexpr std::uint64_t kMaxSpriteBytes = 64ull << 20;

// Pixel width from the frame header of a baseline or progressive JPEG, read
// from its current offset; nothing when it cannot be read or is not a JPEG.
std::optional<std::uint32_t> jpeg_pixel_width(const rt::Fd& file);

// The blocking FFmpeg run of the analysis: the PCM on standard output goes
// into `peaks` while FFmpeg runs, its output time into `progress`.
FfmpegRunOutcome run_analysis_pass(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
                                   SharedPeaks& peaks, const CancelFlag& cancel, ProgressContext& progress);

// The analysis branch of the job pass for a source already in the work
// folder and probed: sprite, peaks file and analysis record written, the
// entry's analysis ready. Blocking. The failure text otherwise ("cancelled"
// when the cancel flag stopped it).
Expected<void, std::string> run_analysis_branch(const std::shared_ptr<MediaService>& service, const std::string& key,
                                                const std::filesystem::path& source,
                                                const std::filesystem::path& ffmpeg, const MediaProbe& probe,
                                                const CancelFlag& cancel);

}  // namespace nuvra::native_media
