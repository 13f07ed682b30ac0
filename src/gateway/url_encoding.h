// Internal to the url module: UTF-8 decoding and encoding, the percent-encode
// sets of the URL Standard, and percent-decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nuvra::url::detail {

// Strict UTF-8 to code points; nullopt on any malformed sequence (overlong
// forms, surrogates, values above U+10FFFF, truncation).
std::optional<std::u32string> decode_utf8(std::string_view bytes);

void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(std::u32string_view cps);

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Appends the code point, UTF-8 encoded, with every byte of the set written
// as "%XX" (upper-case hex).
void append_percent_encoded(std::string& out, char32_t cp, EncodeSet set);

// "%XX" with two hex digits becomes the byte; every other byte stays.
std::string percent_decode(std::string_view bytes);

inline bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
inline char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

}  // namespace nuvra::url::detail
