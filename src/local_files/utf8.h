// UTF-8 helpers shared by the name rules: decoding into scalar values with
// U+FFFD for bad sequences, encoding back, and validity tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nuvra::local_files::utf8 {

std::u32string decode_lossy(std::string_view bytes);
std::string encode(std::u32string_view text);
std::string encode(char32_t c);
bool is_valid(std::string_view bytes);
// The text with every maximal invalid subsequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);
// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Empty, or made only of white space.
bool is_blank(std::string_view text);

}  // namespace nuvra::local_files::utf8
