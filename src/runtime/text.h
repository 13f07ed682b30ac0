// Small text helpers: Unicode white-space trimming of UTF-8
// text, UTF-8 validation and lossy decoding, ASCII case folding.
#pragma once

#include <string>
#include <string_view>

namespace nuvra::rt {

// Removes characters with the Unicode White_Space property from both ends.
// Bytes that are not valid UTF-8 are never white space.
std::string_view trim_unicode_whitespace(std::string_view s);

bool is_valid_utf8(std::string_view s);

// Each maximal invalid subsequence becomes U+FFFD (as the WHATWG decoder does).
std::string utf8_lossy(std::string_view s);

std::string ascii_lowercase(std::string_view s);

}  // namespace nuvra::rt
