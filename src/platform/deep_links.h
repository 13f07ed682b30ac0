// The program's links on a command line: the arguments whose scheme is one
// of the deep-link schemes it owns ("nuvra:"), as every backend reports them.
#pragma once

#include <string>
#include <vector>

#include "runtime/text.h"

namespace nuvra::platform {

inline bool has_deep_link_scheme(const std::string& arg, const std::vector<std::string>& schemes) {
  const auto colon = arg.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  const std::string scheme = arg.substr(0, colon);
  for (const auto& s : schemes) {
    if (rt::ascii_iequals(s, scheme)) return true;
  }
  return false;
}

// args[0] is the program and is never a link.
inline std::vector<std::string> deep_links_in(const std::vector<std::string>& args,
                                              const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (has_deep_link_scheme(args[i], schemes)) out.push_back(args[i]);
  }
  return out;
}

}  // namespace nuvra::platform
