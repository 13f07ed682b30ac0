/*
 * Looks up directives of a content security policy by name and writes the policy out as header
 * text, in stored order.
 */
#include "framework/config.h"

namespace nuvra::fw {

const CspDirective* Csp::find(std::string_view name) const {
  for (const auto& d : directives) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

std::string Csp::serialize(const std::vector<std::string>& extra_scripts,
                           const std::vector<std::string>& extra_styles) const {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
    // Extra sources only extend a directive that is already present; without a script-src entry,
    // `extra_scripts` is dropped.
    const auto* extra = d.name == "script-src" ? &extra_scripts : d.name == "style-src" ? &extra_styles : nullptr;
    if (extra) {
      for (const auto& s : *extra) out += " " + s;
    }
  }
  return out;
}

}  // namespace nuvra::fw
