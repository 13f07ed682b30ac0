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

// What the text holds, counted by the parser's events. Past the reader's
// own nesting limit it stops: every reader must refuse such a text.
struct Census {
  std::size_t keys = 0, top_keys = 0, top_calls = 0, depth = 0, max_depth = 0;
  bool too_deep = false;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(std::int64_t) { return true; }
  bool number_unsigned(std::uint64_t) { return true; }
  bool number_float(double, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return --depth, true; }
  bool end_array() { return --depth, true; }
  bool key(std::string& k) {
    ++keys;
    if (depth == 1) {
      ++top_keys;
      top_calls += k == "call";
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
  bool open() {
    max_depth = std::max(max_depth, ++depth);
    too_deep = depth > nuvra::rt::kJsonMaxDepth;
    return !too_deep;
  }
};

void append(Json& object, const std::string& name, Json v) {
  static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>()).emplace_back(name, std::move(v));
}

std::size_t members(const Json& v) {
  std::size_t n = v.is_object() ? v.size() : 0;
  if (v.is_structured()) {
    for (const auto& e : v) n += members(e);
  }
  return n;
}

// Binary values back to arrays, each counted where it stands.
Json unbytes(const Json& v, bool allowed_here, std::size_t& misplaced) {
  if (v.is_binary()) {
    if (!allowed_here) ++misplaced;
    Json a = Json::array();
    for (std::uint8_t b : v.get_binary()) a.push_back(std::uint64_t(b));
    return a;
  }
  if (v.is_object()) {
    Json o = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) append(o, it.key(), unbytes(it.value(), false, misplaced));
    return o;
  }
  if (v.is_array()) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(unbytes(e, false, misplaced));
    return a;
  }
  return v;
}

// The byte arrays' places: members "bytes" or elements of the arguments.
Json unbytes_call(const Json& v, std::string_view under, std::size_t& misplaced) {
  auto arguments = [&](const Json& args) {
    if (args.is_object()) {
      Json o = Json::object();
      for (auto it = args.begin(); it != args.end(); ++it) {
        append(o, it.key(), unbytes(it.value(), it.key() == "bytes", misplaced));
      }
      return o;
    }
    if (args.is_array()) {
      Json a = Json::array();
      for (const auto& e : args) a.push_back(unbytes(e, true, misplaced));
      return a;
    }
    return unbytes(args, false, misplaced);
  };
  if (under.empty()) return arguments(v);
  if (!v.is_object()) return unbytes(v, false, misplaced);
  Json o = Json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    append(o, it.key(), it.key() == under ? arguments(it.value()) : unbytes(it.value(), false, misplaced));
  }
  return o;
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
  Census census;
  const bool valid = Json::sax_parse(text, &census);
  const bool within = valid && text.size() <= o.max_bytes && census.max_depth <= o.max_depth;
  const bool one_call = valid && census.top_calls == 1;
  // nlohmann's own reading, once for both checks below. Within the limits it
  // recurses nowhere deeper than the values compared.
  std::optional<Json> reference;
  if (within || one_call) reference = Json::parse(text);
  if (!valid && !census.too_deep) {
    // A limit may be met first; a syntax error is never read as a value.
    require(!ours);
  } else if (text.size() > o.max_bytes) {
    require(!ours && ours.error().kind == JsonReadError::Kind::TooLarge);
  } else if (census.too_deep || census.max_depth > o.max_depth) {
    require(!ours && (ours.error().kind == JsonReadError::Kind::TooDeep ||
                      (o.refuse_duplicates && ours.error().kind == JsonReadError::Kind::Duplicate)));
  } else {
    const bool repeats = census.keys > members(*reference);
    if (o.refuse_duplicates && repeats) {
      require(!ours && ours.error().kind == JsonReadError::Kind::Duplicate);
    } else {
      require(bool(ours));
      std::size_t misplaced = 0;
      Json converted;
      if (o.byte_arrays) converted = unbytes_call(*ours, o.byte_arrays->arguments, misplaced);
      require(misplaced == 0);
      require((o.byte_arrays ? converted : *ours) == *reference);
      if (!o.refuse_duplicates) require(repeated.size() == census.top_keys - (reference->is_object() ? reference->size() : 0));
    }
  }
  auto found = nuvra::rt::read_top_level_scalar(text, "call");
  if (one_call) {
    const Json& call = reference->at("call");
    require(call.is_structured() ? !found : found && *found == call);
  }
  return 0;
}
