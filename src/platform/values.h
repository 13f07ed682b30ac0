// The values the platform interface speaks in: JSON that keeps its members'
// order, raw bytes, and header fields in the order sent.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "runtime/headers.h"

namespace nuvra::platform {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;
using rt::Header;
using rt::Headers;

}  // namespace nuvra::platform
