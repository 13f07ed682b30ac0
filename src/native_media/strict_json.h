// Strict JSON reading for the records this module keeps on disk: one value,
// nothing but white space after it, no object key given twice.
#pragma once

#include <optional>
#include <string_view>

#include "framework/json.h"

namespace nuvra::native_media {

std::optional<fw::Json> parse_strict_json(std::string_view text);

}  // namespace nuvra::native_media
