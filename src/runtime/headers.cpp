/*
 * Scans linearly and returns a pointer into the caller's vector, valid until that vector changes.
 */
#include "runtime/headers.h"

#include "runtime/text.h"

namespace nuvra::rt {

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (ascii_iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

}  // namespace nuvra::rt
