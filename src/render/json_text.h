// Compact JSON text of large values without intermediate copies: its length,
// and the text with every object's members in ascending byte order.
#pragma once

#include <cstddef>
#include <string>

#include "framework/json.h"

namespace nuvra::render {

// The length of the value's compact JSON text (invalid UTF-8 counted as U+FFFD).
std::size_t compact_json_size(const fw::Json& value);

// Appends the compact text with object members sorted by name at every depth.
void append_sorted_json(std::string& out, const fw::Json& value);

}  // namespace nuvra::render
