// The record "native-paths.json": {"version":1,"roots":[...],"written":[...]},
// compact, keys in this order. Reading is strict about its shape (the three
// keys once each, version 0 to 255, arrays of strings; the three values as an
// array in key order count as the object) and ignores other keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::local_files {

struct StoredRecord {
  std::vector<std::string> roots;
  std::vector<std::string> written;
};

// nullopt when the text is not a valid record.
std::optional<StoredRecord> parse_stored_record(std::string_view text);

// The compact JSON text; nullopt when a path is not valid UTF-8.
std::optional<std::string> serialize_stored_record(const std::vector<std::string>& roots,
                                                   const std::vector<std::string>& written);

}  // namespace nuvra::local_files
