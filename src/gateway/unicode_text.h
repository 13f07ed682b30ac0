// Small UTF-8 text helpers the credential store and the add-on scan share:
// trimming Unicode White_Space, UTF-8 validity and UTF-16 length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nuvra::gateway {

// Removes every character with the Unicode White_Space property from both
// ends. Invalid UTF-8 at an end is left in place.
std::string_view trim_white_space(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The number of UTF-16 code units of valid UTF-8 text (a character outside
// the Basic Multilingual Plane counts two).
std::size_t utf16_length(std::string_view utf8);

// Each invalid sequence replaced with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace nuvra::gateway
