// Internal to the url module: the percent-encode sets of the URL Standard,
// and percent-decoding. The parser
// works on UTF-8 bytes: every set holds all bytes above 0x7E, so encoding a
// code point is encoding each byte of its UTF-8 form.
#pragma once

#ifndef NUVRA_BUILDING_URL
#error "base/url/url_encoding.h is private to nuvra_url"
#endif

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::url::detail {

enum class EncodeSet : std::uint8_t { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

constexpr std::uint8_t encode_set_bit(EncodeSet s) { return std::uint8_t(1u << static_cast<unsigned>(s)); }

// One bit per set for each byte. The C0 control set is part of every set;
// path is query plus "?^`{}", userinfo is path plus more.
constexpr std::array<std::uint8_t, 256> make_encode_sets() {
  std::array<std::uint8_t, 256> t{};
  using S = EncodeSet;
  const std::uint8_t all = encode_set_bit(S::C0Control) | encode_set_bit(S::Fragment) | encode_set_bit(S::Query) |
                           encode_set_bit(S::SpecialQuery) | encode_set_bit(S::Path) | encode_set_bit(S::Userinfo);
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20 || b > 0x7E) t[b] = all;
  }
  auto add = [&t](std::string_view chars, std::uint8_t sets) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= sets;
  };
  add(" \"<>`", encode_set_bit(S::Fragment));
  add(" \"#<>", encode_set_bit(S::Query) | encode_set_bit(S::SpecialQuery) | encode_set_bit(S::Path) |
                    encode_set_bit(S::Userinfo));
  add("'", encode_set_bit(S::SpecialQuery));
  add("?^`{}", encode_set_bit(S::Path) | encode_set_bit(S::Userinfo));
  add("/:;=@[\\]|", encode_set_bit(S::Userinfo));
  return t;
}

inline constexpr std::array<std::uint8_t, 256> kEncodeSets = make_encode_sets();

constexpr bool in_encode_set(unsigned char b, EncodeSet set) {
  return (kEncodeSets[b] >> static_cast<unsigned>(set)) & 1u;
}

// Appends the bytes, each one of the set written as "%XX" (upper-case hex).
void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set);

// "%XX" with two hex digits becomes the byte; every other byte stays.
std::string percent_decode(std::string_view bytes);

inline bool is_ascii_alpha(char32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
inline bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }

}  // namespace nuvra::url::detail
