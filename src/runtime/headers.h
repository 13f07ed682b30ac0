// Header fields as HTTP and the desktop's URI schemes carry them: in the
// order given, duplicates kept, names as spelled (the HTTP client lower-cases
// the names of a response's fields). One type for the bridge, the schemes,
// the HTTP clients and the updater.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nuvra::rt {

struct Header {
  std::string name;
  std::string value;

  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The value of the first field named `name` (ASCII case-insensitive), or null.
const std::string* find_header(const Headers& headers, std::string_view name);

}  // namespace nuvra::rt
