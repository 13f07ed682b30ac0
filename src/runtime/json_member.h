// Members of a JSON object read without trusting their types, for input that
// must not stop its reader: a missing member, or one of another type, gives
// the fallback.
#pragma once

#include <string>
#include <utility>

#include "runtime/json_reader.h"

namespace nuvra::rt {

inline std::string member_text(const Json& object, const char* key, std::string fallback = {}) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

inline bool member_flag(const Json& object, const char* key, bool fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace nuvra::rt
