/*
 * Measures or writes compact JSON by giving nlohmann's serializer an output adapter of our own, so
 * the full text is never built just to be counted or copied. Sorting is done by a recursive walk
 * that leaves names and scalars to the serializer.
 */
#include "render/json_text.h"

#include <algorithm>
#include <vector>

namespace nuvra::render {

namespace {

using Protocol = nlohmann::detail::output_adapter_protocol<char>;
using Serializer = nlohmann::detail::serializer<fw::Json>;

struct Counter : Protocol {
  std::size_t n = 0;
  void write_character(char) override { ++n; }
  void write_characters(const char*, std::size_t length) override { n += length; }
};

struct Appender : Protocol {
  explicit Appender(std::string& s) : out(s) {}
  std::string& out;
  void write_character(char c) override { out.push_back(c); }
  void write_characters(const char* s, std::size_t length) override { out.append(s, length); }
};

// The scalars serializer must write to the same string as out, because punctuation is pushed
// directly between its dumps.
void write_sorted(std::string& out, Serializer& scalars, const fw::Json& v) {
  if (v.is_object()) {
    std::vector<const fw::Json::object_t::value_type*> members;
    members.reserve(v.size());
    for (const auto& m : v.get_ref<const fw::Json::object_t&>()) members.push_back(&m);
    // Only pointers are sorted, so no value is copied. Strings compare as unsigned bytes: "B"
    // (0x42) comes before "a" (0x61).
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out.push_back('{');
    bool first = true;
    for (const auto* m : members) {
      if (!first) out.push_back(',');
      first = false;
      // The name goes through the serializer to be quoted and escaped; non-ASCII characters stay
      // as UTF-8.
      scalars.dump(fw::Json(m->first), false, false, 0);
      out.push_back(':');
      write_sorted(out, scalars, m->second);
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      write_sorted(out, scalars, e);
    }
    out.push_back(']');
  } else {
    scalars.dump(v, false, false, 0);
  }
}

}  // namespace

// Member order does not change the length, so this is also the size of the sorted text.
std::size_t compact_json_size(const fw::Json& value) {
  auto counter = std::make_shared<Counter>();
  Serializer s(counter, ' ', nlohmann::json::error_handler_t::replace);
  s.dump(value, false, false, 0);
  return counter->n;
}

void append_sorted_json(std::string& out, const fw::Json& value) {
  Serializer s(std::make_shared<Appender>(out), ' ', nlohmann::json::error_handler_t::replace);
  write_sorted(out, s, value);
}

}  // namespace nuvra::render
