#include "native_media/analysis.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>

namespace nuvra::native_media {

SpriteLayout compute_sprite_layout(double duration) {
  const double d = std::isfinite(duration) && duration > 0 ? duration : 1.0;
  SpriteLayout l;
  l.interval = std::ceil(std::max(d / kSpriteMaxThumbs, 0.25) * 1000.0) / 1000.0;
  const double c = std::ceil(d / l.interval);
  // Saturating conversion; NaN (an interval that overflowed) counts as 0.
  std::uint32_t count = 0;
  if (c >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    count = std::numeric_limits<std::uint32_t>::max();
  } else if (c > 0) {
    count = static_cast<std::uint32_t>(c);
  }
  l.count = std::clamp<std::uint32_t>(count, 1, kSpriteMaxThumbs);
  l.columns = std::min(l.count, kSpriteMaxColumns);
  l.rows = (l.count + l.columns - 1) / l.columns;
  l.tile_height = kSpriteTileHeight;
  return l;
}

std::string format_decimal(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc{}) return "0";
  return std::string(buf, r.ptr);
}

std::string sprite_filter(const SpriteLayout& l) {
  return "fps=1/" + format_decimal(l.interval) + ",scale=-2:" + std::to_string(l.tile_height) +
         ":flags=bilinear,tile=" + std::to_string(l.columns) + "x" + std::to_string(l.rows);
}

std::vector<std::string> analysis_args(const std::vector<std::string>& head, const std::string& source, bool has_video,
                                       bool has_audio, const SpriteLayout& layout, const std::string& sprite_part) {
  std::vector<std::string> a = head;
  a.insert(a.end(), {"-i", source});
  if (has_video) {
    a.insert(a.end(), {"-map", "0:v:0", "-vf", sprite_filter(layout), "-frames:v", "1", "-c:v", "mjpeg", "-q:v", "5",
                       "-an", "-f", "image2", "-update", "1", sprite_part});
  }
  if (has_audio) {
    a.insert(a.end(),
             {"-map", "0:a:0", "-vn", "-ac", "1", "-ar", "8000", "-c:a", "pcm_s16le", "-f", "s16le", "pipe:1"});
  }
  return a;
}

std::optional<std::uint32_t> jpeg_pixel_width(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  auto byte = [&]() -> int { return in.get(); };  // EOF is -1
  if (byte() != 0xFF || byte() != 0xD8) return std::nullopt;
  for (;;) {
    int b = byte();
    if (b != 0xFF) return std::nullopt;
    int marker;
    do marker = byte();
    while (marker == 0xFF);  // fill bytes
    if (marker < 0) return std::nullopt;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;           // image data before any frame header
    int hi = byte(), lo = byte();
    if (hi < 0 || lo < 0) return std::nullopt;
    const int len = hi << 8 | lo;
    if (len < 2) return std::nullopt;
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (len < 7) return std::nullopt;
      byte();  // precision
      int h1 = byte(), h0 = byte(), w1 = byte(), w0 = byte();
      if (h1 < 0 || h0 < 0 || w1 < 0 || w0 < 0) return std::nullopt;
      const std::uint32_t width = static_cast<std::uint32_t>(w1 << 8 | w0);
      if (width == 0) return std::nullopt;
      return width;
    }
    in.seekg(len - 2, std::ios::cur);
    if (!in) return std::nullopt;
  }
}

}  // namespace nuvra::native_media
