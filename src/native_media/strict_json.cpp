/*
 * Reads text with the runtime's JSON reader, duplicate names refused, and reduces every error to
 * an empty result.
 */
#include "native_media/strict_json.h"

#include "runtime/json_reader.h"

namespace nuvra::native_media {

std::optional<fw::Json> parse_strict_json(std::string_view text) {
  rt::JsonReadOptions o;
  o.refuse_duplicates = true;  // in any object
  auto v = rt::read_json(text, o);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace nuvra::native_media
