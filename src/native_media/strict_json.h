// Strict JSON reading for the records this module keeps on disk: one value,
// nothing but white space after it, no object key given twice.
#pragma once

#ifndef NUVRA_BUILDING_NATIVE_MEDIA
#error "native_media/strict_json.h is private to nuvra_native_media"
#endif

#include <optional>
#include <string_view>

#include "framework/json.h"

namespace nuvra::native_media {

std::optional<fw::Json> parse_strict_json(std::string_view text);

}  // namespace nuvra::native_media
