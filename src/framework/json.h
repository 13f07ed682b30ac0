// JSON and byte types shared by every layer above the platform.
#pragma once

#include "platform/platform.h"

namespace nuvra::fw {

using Json = platform::Json;
using Bytes = platform::Bytes;
using platform::Header;
using platform::Headers;

// Case-insensitive header lookup (field names are ASCII).
const std::string* find_header(const Headers& headers, std::string_view name);

}  // namespace nuvra::fw
