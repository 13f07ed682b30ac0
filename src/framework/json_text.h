// JSON text written straight into a string, for values built often enough
// (channel messages) that making an fw::Json first costs more than the rest
// of their trip. The output equals Json::dump(-1, ' ', false, replace): the
// same escapes, non-ASCII as it is, invalid UTF-8 as U+FFFD. Also the
// compact text of whole values with object members in ascending byte order
// (request bodies, records, the renderer's job), and its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/json.h"

namespace nuvra::fw {

void append_json_string(std::string& out, std::string_view s);
// The JSON string of rt::utf8_lossy(bytes), written straight from the bytes
// (each maximal invalid subpart as U+FFFD), and its length: a large body
// becomes its escaped text in one buffer of the exact size.
void append_json_string_lossy(std::string& out, std::string_view bytes);
std::size_t json_string_lossy_size(std::string_view bytes);
void append_json_int(std::string& out, std::int64_t v);
void append_json_uint(std::string& out, std::uint64_t v);

// The compact text with every object's members in ascending byte order of
// their names, at every depth, whatever order the value holds them in.
void append_sorted_json(std::string& out, const Json& value);
std::string sorted_json_text(const Json& value);
// The length of the value's compact text, without writing it.
std::size_t compact_json_size(const Json& value);

// Members of one object in the order they are added.
class JsonObjectText {
 public:
  explicit JsonObjectText(std::string& out) : out_(out) { out_ += '{'; }
  JsonObjectText& string(std::string_view key, std::string_view value) {
    name(key);
    append_json_string(out_, value);
    return *this;
  }
  JsonObjectText& null(std::string_view key) {
    name(key);
    out_ += "null";
    return *this;
  }
  JsonObjectText& boolean(std::string_view key, bool value) {
    name(key);
    out_ += value ? "true" : "false";
    return *this;
  }
  JsonObjectText& integer(std::string_view key, std::int64_t value) {
    name(key);
    append_json_int(out_, value);
    return *this;
  }
  // Anything else, through the general serialiser.
  JsonObjectText& value(std::string_view key, const Json& value);
  void close() { out_ += '}'; }

 private:
  void name(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    append_json_string(out_, key);
    out_ += ':';
  }
  std::string& out_;
  bool first_ = true;
};

}  // namespace nuvra::fw
