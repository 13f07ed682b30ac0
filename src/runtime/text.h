// The program's text helpers, one of each: UTF-8 validation, decoding and
// encoding, Unicode white space, ASCII case folding, cutting text at
// character boundaries, strict percent-decoding. UTF-8 is well-formed as the
// Unicode Standard defines it: no overlong forms, no surrogates, nothing
// above U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::rt {

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// The number of ASCII bytes at the start of `s`.
std::size_t ascii_prefix_length(std::string_view s);

// The length (1 to 4) of the well-formed sequence at s[i], with its code
// point in `cp`; 0 when none starts there.
std::size_t decode_utf8_at(std::string_view s, std::size_t i, char32_t& cp);

// Where the sequence at s[i], which decode_utf8_at() refused, stops being
// well-formed: i when no sequence starts with that byte, else the first byte
// that cannot continue it (s.size() when the text ends first).
std::size_t utf8_error_at(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view s);

// Each maximal invalid subpart becomes U+FFFD (as the WHATWG decoder does).
std::string utf8_lossy(std::string_view s);
// The code points of utf8_lossy(s).
std::u32string decode_utf8_lossy(std::string_view s);
// The code points of valid UTF-8; nothing when `s` is not.
std::optional<std::u32string> decode_utf8(std::string_view s);

void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(std::u32string_view cps);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);
// Removes characters with the Unicode White_Space property from both ends.
// Bytes that are not valid UTF-8 are never white space.
std::string_view trim_unicode_whitespace(std::string_view s);
// Empty, or made only of white space.
bool is_blank(std::string_view s);

std::string ascii_lowercase(std::string_view s);
// Equal once ASCII letters are folded to one case (other bytes as they are).
bool ascii_iequals(std::string_view a, std::string_view b);

// The first `n` characters of valid UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n);
// The longest start of valid UTF-8 text of at most `max_bytes` bytes that
// ends at a character boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);

// HTTP's token (a method or a field name): one or more of the letters,
// digits and "!#$%&'*+-.^_`|~".
bool is_http_token(std::string_view s);
// A field value HTTP lets through: no control byte but tab, no DEL.
bool is_http_field_value(std::string_view s);

// 0 to 15 for a hexadecimal digit of either case, else -1.
int hex_digit_value(char c);
// "%XX" with two hex digits becomes the byte; a "%" without them makes the
// whole text undecodable.
std::optional<std::string> percent_decode_strict(std::string_view s);

}  // namespace nuvra::rt
