/*
 * Strings and whole values take different routes to JSON text. Strings go through one scanning
 * template that either appends or only counts, so a predicted length and the text itself come from
 * the same code. Whole values go through nlohmann's serialiser with an adapter that does the same
 * two jobs. Sorted output walks objects and arrays itself and leaves names and scalars to the
 * serialiser. Invalid UTF-8 is replaced, not thrown on.
 */
#include "framework/json_text.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

#include "runtime/text.h"

namespace nuvra::fw {

namespace {

// Bytes that need an escape or a look at their sequence.
bool plain(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\' && c < 0x80; }

using Protocol = nlohmann::detail::output_adapter_protocol<char>;
using Serializer = nlohmann::detail::serializer<Json>;

struct Counter : Protocol {
  std::size_t n = 0;
  void write_character(char) override { ++n; }
  void write_characters(const char*, std::size_t length) override { n += length; }
};

struct Appender : Protocol {
  explicit Appender(std::string& s) : out(s) {}
  // A reference, so the string must outlive the serialiser writing through it.
  std::string& out;
  void write_character(char c) override { out.push_back(c); }
  void write_characters(const char* s, std::size_t length) override { out.append(s, length); }
};

// `scalars` must write into this same `out`: punctuation is pushed directly while names and
// scalars arrive through the serialiser, and only a shared target keeps them in order. Recursion
// goes as deep as the value is nested.
void write_sorted(std::string& out, Serializer& scalars, const Json& v) {
  if (v.is_object()) {
    std::vector<const Json::object_t::value_type*> members;
    members.reserve(v.size());
    for (const auto& m : v.get_ref<const Json::object_t&>()) members.push_back(&m);
    // Sorting pointers copies no member and leaves the value as it is. std::string compares chars
    // as unsigned, so "Z" (0x5A) precedes "a" (0x61), and both precede any non-ASCII name.
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out.push_back('{');
    bool first = true;
    for (const auto* m : members) {
      if (!first) out.push_back(',');
      first = false;
      scalars.dump(Json(m->first), false, false, 0);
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

namespace {

// A JSON string written a run at a time: plain bytes go out as they are,
// the others as their escapes. Invalid UTF-8 becomes one U+FFFD per maximal
// invalid subpart when `kLossy` (utf8_lossy's rule); otherwise, as it is
// rare, the general serialiser's replacement rules apply to the rest.
template <bool kLossy, class Out>
void write_string(Out& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\"", 1);
  std::size_t i = 0, run = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (plain(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      char32_t cp;
      // A valid sequence just lengthens the pending run; only its byte count is used.
      if (const std::size_t n = rt::decode_utf8_at(s, i, cp)) {
        i += n;
        continue;
      }
      out.append(s.data() + run, i - run);
      if constexpr (kLossy) {
        out.append(rt::kReplacementChar.data(), rt::kReplacementChar.size());
        // F0 9F 8E at the end of the input yields one U+FFFD for all three bytes. The max forces
        // at least one byte of progress, so the loop ends.
        i = std::max(rt::utf8_error_at(s, i), i + 1);
        run = i;
        continue;
      } else {
        std::string rest = Json(std::string(s.substr(i))).dump(-1, ' ', false, Json::error_handler_t::replace);
        // The dumped rest brings its own quotes: the opening one is skipped, as one is already
        // out, and the closing one ends this string, hence the return.
        out.append(rest.data() + 1, rest.size() - 1);
        return;
      }
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      default: {
        const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(u, sizeof u);
      }
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out.append("\"", 1);
}

struct Length {
  std::size_t n = 0;
  void append(const char*, std::size_t k) { n += k; }
};

}  // namespace

void append_json_string(std::string& out, std::string_view s) { write_string<false>(out, s); }

void append_json_string_lossy(std::string& out, std::string_view bytes) { write_string<true>(out, bytes); }

std::size_t json_string_lossy_size(std::string_view bytes) {
  Length n;
  write_string<true>(n, bytes);
  return n.n;
}

void append_json_int(std::string& out, std::int64_t v) {
  // The longest result is 20 characters, a sign and 19 digits for the minimum, so to_chars cannot
  // run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_json_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_sorted_json(std::string& out, const Json& value) {
  Serializer s(std::make_shared<Appender>(out), ' ', Json::error_handler_t::replace);
  write_sorted(out, s, value);
}

std::string sorted_json_text(const Json& value) {
  std::string out;
  append_sorted_json(out, value);
  return out;
}

// Members are counted in the order held; the sorted text has the same length, since order changes
// no byte count.
std::size_t compact_json_size(const Json& value) {
  auto counter = std::make_shared<Counter>();
  Serializer s(counter, ' ', Json::error_handler_t::replace);
  s.dump(value, false, false, 0);
  return counter->n;
}

JsonObjectText& JsonObjectText::value(std::string_view key, const Json& value) {
  name(key);
  out_ += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return *this;
}

}  // namespace nuvra::fw
