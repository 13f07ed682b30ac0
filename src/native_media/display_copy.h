// Display copies of remote images: the image scaled so that its longer side is
// at most an edge length, stored in the media cache as PNG (layouts with
// alpha) or JPEG. Decoding, scaling and encoding run on libvips.
#pragma once

#ifndef NUVRA_BUILDING_NATIVE_MEDIA
#error "native_media/display_copy.h is private to nuvra_native_media"
#endif

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/command_error.h"
#include "framework/json.h"
#include "runtime/expected.h"
#include "runtime/fd.h"

namespace nuvra::native_media {

inline constexpr std::uint32_t kDefaultDisplayEdge = 2048;
inline constexpr std::uint32_t kMinDisplayEdge = 256;
inline constexpr std::uint32_t kMaxDisplayEdge = 4096;
inline constexpr std::uint64_t kDisplaySourceLimit = 67108864;  // 64 MiB on the wire
inline constexpr std::uint64_t kDecodeLimit = 536870912;        // 512 MiB of decoded pixels
inline constexpr int kJpegQuality = 85;

// "maxEdge": absent gives 2048, others are clamped to 256..4096.
std::uint32_t display_edge(std::optional<std::uint32_t> max_edge);

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The copy's size: both sides times edge / longer side, rounded half away from
// zero, at least 1. The longer side becomes exactly `edge`.
PixelSize scaled_to_edge(PixelSize source, std::uint32_t edge);

// The command's answer: "path" (a media path or null), "width", "height".
struct DisplayImage {
  std::optional<std::string> path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
fw::Json serialize_display_image(const DisplayImage& image);

// Trimmed and lower-cased, the type begins with "image/".
bool is_image_content_type(std::optional<std::string_view> content_type);

// Creates the parent folders, writes a temporary twin with the extension
// "tmp" (a name of its own per call, so two writers of one target never
// meet), flushes it to disk and renames it onto the target. A failure removes
// the temporary file and answers the system's description.
Expected<void, std::string> write_file_creating_dirs(const std::filesystem::path& target,
                                                     std::span<const std::uint8_t> bytes);

struct EncodedCopy {
  std::vector<std::uint8_t> bytes;
  std::string extension;  // "png" or "jpg"
  PixelSize size;
};

// What the source needs: its size (upright, after its orientation) and the
// encoded copy, which is absent when the image already fits.
struct DisplayRender {
  PixelSize source;
  std::optional<EncodedCopy> copy;
};

// Everything of a display copy but storing it. Errors: bad_image "unreadable
// image" (no known signature), "unsupported image" (another format, a header
// or decode failure, the decode limit), or the resizer's or encoder's message.
Expected<DisplayRender, fw::CommandError> render_display_copy(std::span<const std::uint8_t> source, std::uint32_t edge);

// The copy stored as image/{key}-{edge}.{ext} under the cache root, or the
// source's size when it fits. Runs on the blocking pool. A failed store is io
// "the display copy could not be stored" and leaves no file behind.
Expected<DisplayImage, fw::CommandError> make_display_copy(std::span<const std::uint8_t> source,
                                                           const std::filesystem::path& root, std::string_view key,
                                                           std::uint32_t edge);

// The size in a stored copy's header, read from the open file by the decoder
// its extension names ("jpg" or "png"); 0 x 0 when it cannot be read.
PixelSize read_copy_size(const rt::Fd& file, std::string_view ext);

}  // namespace nuvra::native_media
