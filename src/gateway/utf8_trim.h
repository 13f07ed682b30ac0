// Trimming by the Unicode White_Space property (ASCII blanks and controls
// 9 to 13, NEL, NBSP, the Ogham space, U+2000 to U+200A, the line and
// paragraph separators, NNBSP, MMSP and the ideographic space).
#pragma once

#include <string_view>

namespace nuvra::gateway {

// `text` without White_Space characters at both ends; text that is not
// well-formed UTF-8 is trimmed only of what decodes.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace nuvra::gateway
