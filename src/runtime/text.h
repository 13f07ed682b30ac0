// The program's text helpers, one of each: UTF-8 validation, decoding and
// encoding, Unicode and ASCII white space, ASCII case folding and comparing,
// cutting text at character boundaries, HTTP's tokens and field values,
// strict percent-decoding. UTF-8 is well-formed as the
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

// Bytes `set` holds, cut from both ends of `s`.
std::string_view trim_bytes(std::string_view s, std::string_view set);
// `s` less every "/" at its end: a base URL before a path is appended.
constexpr std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}
// HTTP's optional white space (OWS): spaces and tabs only.
inline std::string_view trim_ows(std::string_view s) { return trim_bytes(s, " \t"); }
// A header line as an HTTP library hands it over, its CR LF still on: OWS
// trimmed, and the line's end with the OWS around it.
std::string_view trim_header_line(std::string_view s);
// ASCII white space as isspace() has it in the C locale: space, \t \n \v \f \r.
inline constexpr std::string_view kAsciiWhitespace = " \t\n\v\f\r";
constexpr bool is_ascii_whitespace(char c) { return kAsciiWhitespace.find(c) != std::string_view::npos; }
inline std::string_view trim_ascii_whitespace(std::string_view s) { return trim_bytes(s, kAsciiWhitespace); }

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
std::string ascii_lowercase(std::string_view s);
// Equal but for the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

// At most the first `max_bytes` of `text`, cut at a character boundary, with
// "…" when something was left out: for error texts that quote what they
// refuse.
std::string text_prefix(std::string_view text, std::size_t max_bytes = 256);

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
// A field value of ASCII alone: tabs and 0x20 to 0x7E (no byte above).
bool is_ascii_field_value(std::string_view s);

// 0 to 15 for a hexadecimal digit of either case, else -1.
int hex_digit_value(char c);
// "%XX" with two hex digits becomes the byte; a "%" without them makes the
// whole text undecodable.
std::optional<std::string> percent_decode_strict(std::string_view s);

}  // namespace nuvra::rt
