#include "gateway/utf8_trim.h"

#include <cstdint>

namespace nuvra::gateway {

namespace {

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Length of the White_Space character at the start of s, or 0.
std::size_t white_space_at_start(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  if (b0 == 0xC2 && s.size() >= 2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if ((b0 == 0xE1 || b0 == 0xE2 || b0 == 0xE3) && s.size() >= 3) {
    const std::uint32_t cp = (std::uint32_t(b0 & 0x0F) << 12) | (std::uint32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    const bool continuation = (static_cast<unsigned char>(s[1]) & 0xC0) == 0x80 &&
                              (static_cast<unsigned char>(s[2]) & 0xC0) == 0x80;
    return continuation && is_white_space(cp) ? 3 : 0;
  }
  return 0;
}

// Length of the White_Space character at the end of s, or 0.
std::size_t white_space_at_end(std::string_view s) {
  if (s.empty()) return 0;
  if (static_cast<unsigned char>(s.back()) < 0x80) return is_white_space(static_cast<unsigned char>(s.back())) ? 1 : 0;
  for (std::size_t n = 2; n <= 3 && n <= s.size(); ++n) {
    if (white_space_at_start(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  while (std::size_t n = white_space_at_start(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_at_end(text)) text.remove_suffix(n);
  return text;
}

}  // namespace nuvra::gateway
