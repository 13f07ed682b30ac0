/*
 * Converts between the text of the stored record and its two path lists. Reading goes through the
 * JSON reader, then a check of the outer shape, and both accepted shapes end in the same check of
 * the three values; one wrong value rejects the whole record, so no partial result comes out.
 */
#include "local_files/record.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "runtime/json_number.h"
#include "runtime/json_reader.h"
#include "runtime/text.h"

namespace nuvra::local_files {

namespace {

using Json = rt::Json;

std::optional<std::vector<std::string>> string_list(const Json& a) {
  if (!a.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(a.size());
  for (const auto& e : a) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The number is checked but not kept: version 7 loads like version 1, and the next save writes 1.
bool valid_version(const Json& v) { return rt::json_unsigned(v, 255).has_value(); }

std::optional<StoredRecord> from_values(const Json& version, const Json& roots, const Json& written) {
  if (!valid_version(version)) return std::nullopt;
  auto r = string_list(roots);
  auto w = string_list(written);
  if (!r || !w) return std::nullopt;
  return StoredRecord{std::move(*r), std::move(*w)};
}

}  // namespace

std::optional<StoredRecord> parse_stored_record(std::string_view text) {
  // A key given twice at the top level makes the record invalid.
  std::vector<std::string> repeated;
  rt::JsonReadOptions o;
  // A parsed object holds each key once, so repeats must be collected during reading. This also
  // refuses a repeated key that is otherwise ignored.
  o.repeated_top_level = &repeated;
  auto read = rt::read_json(text, o);
  if (!read || !repeated.empty()) return std::nullopt;
  Json& j = *read;
  if (j.is_array()) {
    if (j.size() != 3) return std::nullopt;
    return from_values(j[0], j[1], j[2]);
  }
  if (!j.is_object()) return std::nullopt;
  // Must come before the lookups below, because operator[] on a mutable object inserts null for an
  // absent key.
  for (const char* key : {"version", "roots", "written"}) {
    if (!j.contains(key)) return std::nullopt;
  }
  return from_values(j["version"], j["roots"], j["written"]);
}

std::optional<std::string> serialize_stored_record(const std::vector<std::string>& roots,
                                                   const std::vector<std::string>& written) {
  // Keeps insertion order; the plain json type would sort "roots" before "version".
  nlohmann::ordered_json j;
  j["version"] = 1;
  j["roots"] = nlohmann::ordered_json::array();
  j["written"] = nlohmann::ordered_json::array();
  for (const auto& r : roots) {
    // Checked here because dump() throws on invalid UTF-8.
    if (!rt::is_valid_utf8(r)) return std::nullopt;
    j["roots"].push_back(r);
  }
  for (const auto& w : written) {
    if (!rt::is_valid_utf8(w)) return std::nullopt;
    j["written"].push_back(w);
  }
  return j.dump();
}

}  // namespace nuvra::local_files
