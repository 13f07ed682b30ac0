/*
 * Decides whether a window may run a command: a search by key finds the grant, then its local-only
 * condition and its window patterns must both hold. A missing grant denies.
 */
#include "framework/permissions.h"

#include <algorithm>

namespace nuvra::fw {

bool label_matches(std::string_view pattern, std::string_view label) {
  if (pattern.empty()) return label.empty();
  if (pattern.front() == '*') {
    // The empty suffix is tried too, so "main-*" also matches "main-".
    for (std::size_t i = 0; i <= label.size(); ++i) {
      if (label_matches(pattern.substr(1), label.substr(i))) return true;
    }
    return false;
  }
  return !label.empty() && pattern.front() == label.front() && label_matches(pattern.substr(1), label.substr(1));
}

const Grant* Permissions::find(std::string_view key) const {
  // Binary search: grants_ must be sorted by key, or a key that is present can be missed and
  // denied.
  auto it = std::lower_bound(grants_.begin(), grants_.end(), key,
                             [](const Grant& g, std::string_view k) { return g.key < k; });
  return it != grants_.end() && it->key == key ? &*it : nullptr;
}

bool Permissions::allowed(std::string_view key, std::string_view window_label, bool local_content) const {
  const Grant* g = find(key);
  if (!g) return false;
  if (g->local_only && !local_content) return false;
  return std::any_of(g->windows.begin(), g->windows.end(),
                     [&](const std::string& p) { return label_matches(p, window_label); });
}

}  // namespace nuvra::fw
