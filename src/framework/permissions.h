// The permission check of framework and plugin commands: a call of
// "plugin:<group>|<command>" runs only when a grant names the command, the
// calling window's label, and (for local-only grants) the bundle's own content.
#pragma once

#include <string_view>
#include <vector>

#include "framework/config.h"

namespace nuvra::fw {

class Permissions {
 public:
  explicit Permissions(const std::vector<Grant>& grants) : grants_(grants) {}
  bool allowed(std::string_view key, std::string_view window_label, bool local_content) const;
  const Grant* find(std::string_view key) const;

 private:
  const std::vector<Grant>& grants_;
};

// Glob match of a window label pattern ("*" matches any run of characters).
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace nuvra::fw
