// The JSON reader against nlohmann's own parser on the same text: the same
// value whenever the text is valid and within the limits, the right refusal
// otherwise. The first byte picks the options; with its low bit set the rest
// is a small program that writes deep nesting, many members and repeated
// names, so short inputs reach what raw text rarely would.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json_reader.h"

using nuvra::rt::Json;
using nuvra::rt::JsonReadError;

namespace {

// Small texts keep the rate up; the name index starts at 16 members and
// grows at 32, 64 and 128, so a hundred members reach most of it; the
// brackets opened up to this size and closed after it pass the nesting limit.
constexpr std::size_t kMaxText = 1 << 10;

// A count from one byte: small three times in four, so most texts stay
// short; large (16 to 1,024) otherwise.
std::size_t count_of(std::uint8_t b) { return b < 192 ? b % 24 : std::size_t(b - 191) * 16; }

class Writer {
 public:
  std::string out;

  // `leave_open`: the text may stop anywhere, as a cut line does.
  void run(const std::uint8_t* p, std::size_t n, bool leave_open) {
    std::size_t i = 0;
    auto next = [&] { return i < n ? p[i++] : std::uint8_t(0); };
    while (i < n && out.size() < kMaxText) {
      const std::uint8_t op = next();
      switch (op % 12) {
        case 0: open('{'); break;
        case 1: open('['); break;
        case 2: close(); break;
        case 3: value(std::to_string(next())); break;
        case 4: value("\"" + std::string(1, char('a' + next() % 26)) + "\""); break;
        case 5: name(std::string(1, char('a' + next() % 8))); break;  // few names: repeats
        case 6: {
          const std::size_t count = count_of(next());
          for (std::size_t k = 0; k < count && out.size() < kMaxText; ++k) {
            if (in_object()) name("m" + std::to_string(k % 200));
            value(std::to_string(k));
          }
          break;
        }
        case 7: {
          // Mostly arrays, a byte a level, so a run can pass 512 on its own.
          const std::size_t depth = count_of(next());
          for (std::size_t k = 0; k < depth && out.size() < kMaxText; ++k) open(k % 8 ? '[' : '{');
          break;
        }
        case 8: out += char(next()); break;  // anything, breaking the text at times
        case 9: {
          if (in_object()) name(next() & 1 ? "bytes" : "args");
          open('[');
          const std::size_t count = count_of(next());
          for (std::size_t k = 0; k < count && out.size() < kMaxText; ++k) value(std::to_string((k * 37 + op) % 300));
          close();
          break;
        }
        case 10: {
          if (in_object()) name("call");
          value(next() & 1 ? "7" : "\"id\"");
          break;
        }
        case 11: {
          static const char* const odd[] = {"-0", "1.5", "-7", "1e3", "18446744073709551615", "null", "true", "\"\\u00e9\""};
          value(odd[next() % 8]);
          break;
        }
      }
    }
    if (!leave_open) {
      while (!frames_.empty()) close();
    }
  }

 private:
  struct Frame {
    char kind;
    std::size_t count = 0;
    bool want_value = false;  // object: a name was written
  };

  bool in_object() const { return !frames_.empty() && frames_.back().kind == '{' && !frames_.back().want_value; }

  void name(const std::string& n) {
    if (!in_object()) return;
    Frame& f = frames_.back();
    if (f.count++) out += ',';
    out += "\"" + n + "\":";
    f.want_value = true;
  }
  bool before_value() {
    if (frames_.empty()) {
      if (done_) return false;
      done_ = true;
      return true;
    }
    Frame& f = frames_.back();
    if (f.kind == '{') {
      if (!f.want_value) name("k" + std::to_string(f.count));
      f.want_value = false;
    } else if (f.count++) {
      out += ',';
    }
    return true;
  }
  void value(const std::string& v) {
    if (before_value()) out += v;
  }
  void open(char kind) {
    if (!before_value()) return;
    out += kind;
    frames_.push_back(Frame{kind});
  }
  void close() {
    if (frames_.empty()) return;
    Frame& f = frames_.back();
    if (f.kind == '{' && f.want_value) out += "0";
    out += f.kind == '{' ? '}' : ']';
    frames_.pop_back();
  }

  std::vector<Frame> frames_;
  bool done_ = false;
};

// nlohmann's own value of the text, and what the text holds, counted as it
// is read. Past the reader's own nesting limit it stops: every reader must
// refuse such a text.
struct Census : nlohmann::detail::json_sax_dom_parser<Json> {
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
  explicit Census(Json& into) : Dom(into, /*allow_exceptions=*/false) {}

  std::size_t keys = 0, top_keys = 0, top_calls = 0, depth = 0, max_depth = 0;
  bool too_deep = false;
  std::optional<std::size_t> error_at;  // the byte where nlohmann stopped

  bool start_object(std::size_t n) { return open() && Dom::start_object(n); }
  bool start_array(std::size_t n) { return open() && Dom::start_array(n); }
  bool end_object() { return --depth, Dom::end_object(); }
  bool end_array() { return --depth, Dom::end_array(); }
  bool key(std::string& k) {
    ++keys;
    if (depth == 1) {
      ++top_keys;
      top_calls += k == "call";
    }
    return Dom::key(k);
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
    error_at = position ? position - 1 : 0;
    return Dom::parse_error(position, token, e);
  }
  bool open() {
    max_depth = std::max(max_depth, ++depth);
    too_deep = depth > nuvra::rt::kJsonMaxDepth;
    return !too_deep;
  }
};

std::size_t members(const Json& v) {
  std::size_t n = v.is_object() ? v.size() : 0;
  if (v.is_structured()) {
    for (const auto& e : v) n += members(e);
  }
  return n;
}

// Ours equals nlohmann's value, numbers of the same types, a binary value standing for an array of its
// bytes where byte arrays may stand (`bytes_here`), and nowhere else.
bool same(const Json& ours, const Json& ref, bool bytes_here) {
  if (ours.is_binary()) {
    const auto& bytes = ours.get_binary();
    if (!bytes_here || !ref.is_array() || ref.size() != bytes.size()) return false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (!ref[i].is_number_unsigned() || ref[i].get<std::uint64_t>() != bytes[i]) return false;
    }
    return true;
  }
  if (ours.is_object()) {
    if (!ref.is_object() || ours.size() != ref.size()) return false;
    for (auto a = ours.begin(), b = ref.begin(); a != ours.end(); ++a, ++b) {
      if (a.key() != b.key() || !same(a.value(), b.value(), false)) return false;
    }
    return true;
  }
  if (ours.is_array()) {
    if (!ref.is_array() || ours.size() != ref.size()) return false;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      if (!same(ours[i], ref[i], false)) return false;
    }
    return true;
  }
  return ours.type() == ref.type() && ours == ref;  // 1 and 1.0 are equal values of two types
}

// The byte arrays' places: members "bytes" or elements of the arguments.
bool same_arguments(const Json& ours, const Json& ref) {
  if (!ours.is_structured() || ours.type() != ref.type() || ours.size() != ref.size()) return same(ours, ref, false);
  if (ours.is_object()) {
    for (auto a = ours.begin(), b = ref.begin(); a != ours.end(); ++a, ++b) {
      if (a.key() != b.key() || !same(a.value(), b.value(), a.key() == "bytes")) return false;
    }
    return true;
  }
  for (std::size_t i = 0; i < ours.size(); ++i) {
    if (!same(ours[i], ref[i], true)) return false;
  }
  return true;
}

bool same_call(const Json& ours, const Json& ref, std::string_view under) {
  if (under.empty()) return same_arguments(ours, ref);
  if (!ours.is_object() || !ref.is_object() || ours.size() != ref.size()) return same(ours, ref, false);
  for (auto a = ours.begin(), b = ref.begin(); a != ours.end(); ++a, ++b) {
    if (a.key() != b.key()) return false;
    if (!(a.key() == under ? same_arguments(a.value(), b.value()) : same(a.value(), b.value(), false))) return false;
  }
  return true;
}

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::string text;
  if (flags & 1) {
    Writer w;
    w.run(data + 1, size - 1, flags & 0x80);
    text = std::move(w.out);
  } else {
    text.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  }

  static const nuvra::rt::CallByteArrays at_top{}, under_args{"args"};
  nuvra::rt::JsonReadOptions o;
  o.refuse_duplicates = flags & 2;
  if (flags & 4) o.byte_arrays = flags & 8 ? &under_args : &at_top;
  if (flags & 16) o.max_depth = 1 + flags % 7;
  if (flags & 32) o.max_bytes = text.size() / 2;
  std::vector<std::string> repeated;
  o.repeated_top_level = &repeated;

  auto ours = nuvra::rt::read_json(text, o);
  Json reference;
  Census census(reference);
  const bool read_whole = Json::sax_parse(text, &census);
  // nlohmann takes a NUL byte for the end of the text; RFC 8259, and ours,
  // refuse one after the value.
  const std::size_t nul = text.find('\0');
  const bool valid = read_whole && nul == std::string::npos;
  if (read_whole && !valid) census.error_at = nul;
  const bool one_call = read_whole && census.top_calls == 1;
  if (!valid && !census.too_deep) {
    // A limit may be met first; a syntax error is never read as a value, and
    // is found at the same byte.
    require(!ours);
    if (ours.error().kind == JsonReadError::Kind::Syntax) require(census.error_at == ours.error().offset);
  } else if (text.size() > o.max_bytes) {
    require(!ours && ours.error().kind == JsonReadError::Kind::TooLarge);
  } else if (census.too_deep || census.max_depth > o.max_depth) {
    require(!ours && (ours.error().kind == JsonReadError::Kind::TooDeep ||
                      (o.refuse_duplicates && ours.error().kind == JsonReadError::Kind::Duplicate)));
  } else {
    const bool repeats = census.keys > members(reference);
    if (o.refuse_duplicates && repeats) {
      require(!ours && ours.error().kind == JsonReadError::Kind::Duplicate);
    } else {
      require(bool(ours));
      require(o.byte_arrays ? same_call(*ours, reference, o.byte_arrays->arguments) : same(*ours, reference, false));
      if (!o.refuse_duplicates) require(repeated.size() == census.top_keys - (reference.is_object() ? reference.size() : 0));
    }
  }
  auto found = nuvra::rt::read_top_level_scalar(text, "call");
  if (one_call) {
    const Json& call = reference.at("call");
    require(call.is_structured() ? !found : found && *found == call);
  }
  return 0;
}
