// JSON, byte and header-field types shared by every layer above the platform.
#pragma once

#include <optional>

#include "platform/values.h"

namespace nuvra::fw {

using Json = platform::Json;
using Bytes = platform::Bytes;
using platform::Header;
using platform::Headers;

// A value that may be missing, as the page reads it: null when it is.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
// The same for a record, written by `write`.
template <class T, class Write>
Json or_null(const std::optional<T>& v, Write&& write) {
  return v ? Json(write(*v)) : Json(nullptr);
}

}  // namespace nuvra::fw
