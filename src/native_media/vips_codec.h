// The image codec behind display copies. It lives in a module of its own,
// loaded on first use, so the program's start-up does not load libvips and
// the two dozen format libraries it pulls in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nuvra::native_media {

enum class CodecSource { Png, Jpeg, WebP };

struct CodecSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct CodecRender {
  enum class Outcome { Fits, Copied, Unsupported, Failed } outcome = Outcome::Failed;
  CodecSize source;                 // upright, after the orientation
  std::vector<std::uint8_t> bytes;  // the encoded copy
  std::string extension;            // "png" or "jpg"
  CodecSize size;                   // of the copy
  std::string message;              // Failed: the library's last line
};

// Both sides of the module are built together, so C++ types cross it; the
// version only catches a stale module left beside a newer program.
struct VipsCodec {
  int version;
  // `scale` gives the copy's size for an upright source longer than `edge`.
  void (*render)(const std::uint8_t* source, std::size_t size, CodecSource format, std::uint32_t edge,
                 std::uint64_t decode_limit, int jpeg_quality, CodecSize (*scale)(CodecSize, std::uint32_t),
                 CodecRender* out);
  // The size in the header of a stored copy open as `fd` (its offset is
  // moved); 0 x 0 when it cannot be read.
  CodecSize (*read_size)(int fd, bool jpeg);
};

inline constexpr int kVipsCodecVersion = 2;
inline constexpr const char* kVipsCodecEntry = "nuvra_vips_codec";
inline constexpr const char* kVipsCodecFile = "nuvra-vips-codec.so";

}  // namespace nuvra::native_media
