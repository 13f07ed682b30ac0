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

std::optional<std::uint64_t> json_unsigned(const fw::Json& v, std::uint64_t max) {
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    if (v.get<std::int64_t>() < 0) return std::nullopt;
    n = std::uint64_t(v.get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  if (n > max) return std::nullopt;
  return n;
}

}  // namespace nuvra::native_media
