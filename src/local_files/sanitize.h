// The file-name sanitiser (minimal stand-in until the local files' full one
// lands): one plain path component, never empty. Characters that file
// systems refuse become "_", white space and "." go from both ends, and an
// empty result becomes "nuvra".
#pragma once

#include <string>
#include <string_view>

namespace nuvra::local_files {

inline std::string sanitize_file_name(std::string_view requested) {
  std::string out;
  for (unsigned char c : requested) {
    bool refused = c < 32 || c == 127 || std::string_view("/\\:*?\"<>|").find(char(c)) != std::string_view::npos;
    out.push_back(refused ? '_' : char(c));
  }
  auto trimmed = [](char c) { return c == ' ' || c == '\t' || c == '.'; };
  while (!out.empty() && trimmed(out.back())) out.pop_back();
  std::size_t begin = 0;
  while (begin < out.size() && trimmed(out[begin])) ++begin;
  out.erase(0, begin);
  return out.empty() ? std::string("nuvra") : out;
}

}  // namespace nuvra::local_files
