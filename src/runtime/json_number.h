// A JSON value read as a non-negative integer. The reader keeps a number
// token without sign as unsigned and one with a sign as signed ("-0", or a
// value built in C++ from an int), so both kinds count by their value.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/json_reader.h"

namespace nuvra::rt {

// Nothing for a negative, fractional or exponent token, one past `max`, or
// anything that is not a number.
inline std::optional<std::uint64_t> json_unsigned(const Json& v, std::uint64_t max = UINT64_MAX) {
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    n = std::uint64_t(v.get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  if (n > max) return std::nullopt;
  return n;
}

}  // namespace nuvra::rt
