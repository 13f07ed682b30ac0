/*
 * Turns a method name into the upper-case token to send, or refuses it. parse_http_method reads
 * the text one code point at a time, upper-cases ASCII letters, looks up the few other characters
 * that map to ASCII, and stops at the first that does not. is_http_token then judges the
 * upper-cased result, not the input.
 */
#include "gateway/api/api_method.h"

#include <cstdint>

#include "runtime/text.h"

namespace nuvra::gateway::api {

namespace {

// The only characters outside ASCII whose full upper-case mapping is ASCII;
// every other one leaves a non-ASCII character, which no token holds.
const char* ascii_upper_of(std::uint32_t cp) {
  switch (cp) {
    case 0x00DF: return "SS";
    case 0x0131: return "I";
    case 0x017F: return "S";
    case 0xFB00: return "FF";
    case 0xFB01: return "FI";
    case 0xFB02: return "FL";
    case 0xFB03: return "FFI";
    case 0xFB04: return "FFL";
    case 0xFB05: return "ST";
    case 0xFB06: return "ST";
    default: return nullptr;
  }
}

// Next code point of well-formed UTF-8 (the text comes from JSON); 0xFFFFFFFF
// on a malformed byte.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i++]);
  if (b < 0x80) return b;
  // The lead byte tells how many bytes follow; 0x80 to 0xBF can only continue a sequence, so they
  // give -1.
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
  if (extra < 0 || i + std::size_t(extra) > s.size()) return 0xFFFFFFFF;
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three further
  // bytes. C5 BF gives 5, then (5 << 6) | 0x3F = 0x17F.
  std::uint32_t cp = b & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  return cp;
}

}  // namespace

bool is_http_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    const bool alnum = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
    if (alnum) continue;
    switch (u) {
      case '!':
      case '#':
      case '$':
      case '%':
      case '&':
      case '\'':
      case '*':
      case '+':
      case '-':
      case '.':
      case '^':
      case '_':
      case '`':
      case '|':
      case '~': continue;
      default: return false;
    }
  }
  return true;
}

Expected<std::string, std::string> parse_http_method(std::string_view text) {
  std::string upper;
  // Always enough: no mapped character yields more letters than it has bytes (U+FB03 takes three
  // and gives "FFI").
  upper.reserve(text.size());
  bool ascii_only = true;
  for (std::size_t i = 0; i < text.size() && ascii_only;) {
    const std::uint32_t cp = next_code_point(text, i);
    if (cp < 0x80) {
      upper.push_back(cp >= 'a' && cp <= 'z' ? char(cp - 'a' + 'A') : char(cp));
    } else if (const char* mapped = ascii_upper_of(cp)) {
      upper += mapped;
    } else {
      ascii_only = false;
    }
  }
  // The flag is needed besides the token test: "g\xC3\xA9t" stops with "G" in upper, which alone
  // would pass.
  if (!ascii_only || !is_http_token(upper)) return make_unexpected("invalid method: " + rt::text_prefix(text));
  return upper;
}

}  // namespace nuvra::gateway::api
