// The JSON reader against nlohmann's own parser on the same text: the same
// value whenever the text is valid and within the limits, the right refusal
// otherwise. The first byte picks the options; with its low bit set the rest
// is a small program that writes deep nesting, many members and repeated
// names, so short inputs reach what raw text rarely would.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "default_flags.h"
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

  // `leave_open`: the text may stop anywhere, as a cut line does. The
  // buffers stay from one input to the next.
  void run(const std::uint8_t* p, std::size_t n, bool leave_open) {
    out.clear();
    frames_.clear();
    done_ = false;
    std::size_t i = 0;
    auto next = [&] { return i < n ? p[i++] : std::uint8_t(0); };
    while (i < n && out.size() < kMaxText) {
      const std::uint8_t op = next();
      switch (op % 12) {
        case 0: open('{'); break;
        case 1: open('['); break;
        case 2: close(); break;
        case 3: number(next()); break;
        case 4: {
          const char letter[] = {'"', char('a' + next() % 26), '"'};
          value({letter, 3});
          break;
        }
        case 5: {
          const char letter = char('a' + next() % 8);  // few names: repeats
          name({&letter, 1});
          break;
        }
        case 6: {
          const std::size_t count = count_of(next());
          for (std::size_t k = 0; k < count && out.size() < kMaxText; ++k) {
            if (in_object()) name("m", k % 200);
            number(k);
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
          for (std::size_t k = 0; k < count && out.size() < kMaxText; ++k) number((k * 37 + op) % 300);
          close();
          break;
        }
        case 10: {
          if (in_object()) name("call");
          value(next() & 1 ? "7" : "\"id\"");
          break;
        }
        case 11: {
          static const char* const odd[] = {"-0",   "1.5",  "-7",         "1e3", "18446744073709551615",
                                            "null", "true", "\"\\u00e9\""};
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

  void append_number(std::size_t v) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
  }
  // `"<n><k>":`, without the number when `k` is npos.
  void name(std::string_view n, std::size_t k = std::string::npos) {
    if (!in_object()) return;
    Frame& f = frames_.back();
    if (f.count++) out += ',';
    out += '"';
    out += n;
    if (k != std::string::npos) append_number(k);
    out += "\":";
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
      if (!f.want_value) name("k", f.count);
      f.want_value = false;
    } else if (f.count++) {
      out += ',';
    }
    return true;
  }
  void value(std::string_view v) {
    if (before_value()) out += v;
  }
  void number(std::size_t v) {
    if (before_value()) append_number(v);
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

// nlohmann's reading of the text as a tree of nodes in buffers kept from one
// input to the next, and what the text holds, counted as it is read. A name
// given again takes the first one's place with the last value, as in
// nlohmann's own ordered value. Past the reader's own nesting limit it stops:
// every reader must refuse such a text.
class Reference {
 public:
  using value_t = Json::value_t;
  struct Node {
    value_t type = value_t::null;
    // Node numbers, 0 for none. An array's children are its elements; an
    // object's are members, each a node of its own with a name and `value`.
    std::uint32_t first = 0, last = 0, next = 0;
    std::uint32_t size = 0;                    // elements, or distinct members
    std::uint32_t name_at = 0, name_size = 0;  // a member's name in the arena
    std::uint32_t value = 0;                   // a member's value: the last one given
    std::uint32_t text_at = 0, text_size = 0;  // a string's text in the arena
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
    bool b = false;
  };

  std::size_t keys = 0, top_keys = 0, top_calls = 0, top_repeats = 0, depth = 0, max_depth = 0;
  bool repeats = false, too_deep = false;
  std::optional<std::size_t> error_at;  // the byte where nlohmann stopped

  void reset(std::size_t text_size) {
    nodes_.assign(1, Node{});  // node 0 stands for "none"
    open_.clear();
    arena_.clear();
    root_ = 0;
    pending_ = 0;
    // Names cost at least five bytes each ("":0,), so this keeps the table
    // under half full.
    std::size_t slots = 64;
    while (slots < text_size / 2 + 16) slots *= 2;
    if (names_.size() == slots) {
      for (std::size_t s : used_) names_[s] = 0;
    } else {
      names_.assign(slots, 0);
    }
    used_.clear();
    keys = top_keys = top_calls = top_repeats = depth = max_depth = 0;
    repeats = too_deep = false;
    error_at.reset();
  }

  const Node& node(std::uint32_t n) const { return nodes_[n]; }
  std::uint32_t root() const { return root_; }
  std::string_view name(const Node& n) const { return {arena_.data() + n.name_at, n.name_size}; }
  std::string_view text(const Node& n) const { return {arena_.data() + n.text_at, n.text_size}; }

  // The value of an object's member `name`.
  std::uint32_t member(std::uint32_t object, std::string_view name) const {
    for (std::uint32_t m = nodes_[object].first; m; m = nodes_[m].next) {
      if (this->name(nodes_[m]) == name) return nodes_[m].value;
    }
    return 0;
  }

  // nlohmann's SAX interface.
  bool null() { return put(value_t::null); }
  bool boolean(bool v) { return nodes_[put_node(value_t::boolean)].b = v, true; }
  bool number_integer(std::int64_t v) { return nodes_[put_node(value_t::number_integer)].i = v, true; }
  bool number_unsigned(std::uint64_t v) { return nodes_[put_node(value_t::number_unsigned)].u = v, true; }
  bool number_float(double v, const std::string&) { return nodes_[put_node(value_t::number_float)].d = v, true; }
  bool string(std::string& v) {
    const auto [at, size] = keep(v);
    Node& n = nodes_[put_node(value_t::string)];
    n.text_at = at;
    n.text_size = size;
    return true;
  }
  bool binary(Json::binary_t&) { return false; }  // never in JSON text
  bool start_object(std::size_t) { return open() && (open_.push_back(put_node(value_t::object)), true); }
  bool start_array(std::size_t) { return open() && (open_.push_back(put_node(value_t::array)), true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    ++keys;
    if (depth == 1) {
      ++top_keys;
      top_calls += k == "call";
    }
    const std::uint32_t object = open_.back();
    const std::uint64_t h = std::hash<std::string_view>{}(k) ^ (std::uint64_t(object) * 0x9E3779B97F4A7C15u);
    const std::size_t mask = names_.size() - 1;
    std::size_t s = h & mask;
    for (; names_[s]; s = (s + 1) & mask) {
      const std::uint64_t e = names_[s];
      const std::uint32_t m = std::uint32_t(e);
      if ((e >> 32) == object && name(nodes_[m]) == k) {
        repeats = true;
        top_repeats += depth == 1;
        pending_ = m;  // the last value counts, in the first one's place
        return true;
      }
    }
    const auto [at, size] = keep(k);
    const std::uint32_t m = append(object);
    nodes_[m].name_at = at;
    nodes_[m].name_size = size;
    names_[s] = (std::uint64_t(object) << 32) | m;
    used_.push_back(s);
    pending_ = m;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    error_at = position ? position - 1 : 0;
    return false;
  }

 private:
  bool open() {
    max_depth = std::max(max_depth, ++depth);
    too_deep = depth > nuvra::rt::kJsonMaxDepth;
    return !too_deep;
  }
  bool close() {
    --depth;
    open_.pop_back();
    return true;
  }
  std::pair<std::uint32_t, std::uint32_t> keep(std::string_view s) {
    const auto at = std::uint32_t(arena_.size());
    arena_ += s;
    return {at, std::uint32_t(s.size())};
  }
  std::uint32_t append(std::uint32_t parent) {
    const auto n = std::uint32_t(nodes_.size());
    nodes_.emplace_back();
    Node& p = nodes_[parent];
    if (p.last) {
      nodes_[p.last].next = n;
    } else {
      p.first = n;
    }
    p.last = n;
    ++p.size;
    return n;
  }
  // A new node for a value: the root, an array's next element, or the value
  // of the member whose name came last (in place of any value given before).
  std::uint32_t put_node(value_t type) {
    std::uint32_t n;
    if (open_.empty()) {
      n = root_ = std::uint32_t(nodes_.size());
      nodes_.emplace_back();
    } else if (nodes_[open_.back()].type == value_t::array) {
      n = append(open_.back());
    } else {
      n = std::uint32_t(nodes_.size());
      nodes_.emplace_back();
      nodes_[pending_].value = n;
    }
    nodes_[n].type = type;
    return n;
  }
  bool put(value_t type) { return put_node(type), true; }

  std::vector<Node> nodes_;
  std::vector<std::uint32_t> open_;   // the arrays and objects open, innermost last
  std::vector<std::uint64_t> names_;  // (object << 32) | member node; 0 is free
  std::vector<std::size_t> used_;     // the slots taken, cleared for the next input
  std::string arena_;
  std::uint32_t root_ = 0, pending_ = 0;
};

// Ours equals nlohmann's value, numbers of the same types, a binary value standing for an array of its
// bytes where byte arrays may stand (`bytes_here`), and nowhere else.
bool same(const Json& ours, const Reference& r, std::uint32_t at, bool bytes_here) {
  const Reference::Node& ref = r.node(at);
  if (ours.is_binary()) {
    const auto& bytes = ours.get_binary();
    if (!bytes_here || ref.type != Json::value_t::array || ref.size != bytes.size()) return false;
    std::uint32_t e = ref.first;
    for (std::uint8_t b : bytes) {
      if (r.node(e).type != Json::value_t::number_unsigned || r.node(e).u != b) return false;
      e = r.node(e).next;
    }
    return true;
  }
  if (ours.type() != ref.type) return false;  // 1 and 1.0 are values of two types
  switch (ref.type) {
    case Json::value_t::object: {
      if (ours.size() != ref.size) return false;
      std::uint32_t m = ref.first;
      for (auto a = ours.begin(); a != ours.end(); ++a, m = r.node(m).next) {
        if (a.key() != r.name(r.node(m)) || !same(a.value(), r, r.node(m).value, false)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (ours.size() != ref.size) return false;
      std::uint32_t e = ref.first;
      for (const Json& element : ours) {
        if (!same(element, r, e, false)) return false;
        e = r.node(e).next;
      }
      return true;
    }
    case Json::value_t::string: return ours.get_ref<const std::string&>() == r.text(ref);
    case Json::value_t::boolean: return ours.get<bool>() == ref.b;
    case Json::value_t::number_unsigned: return ours.get<std::uint64_t>() == ref.u;
    case Json::value_t::number_integer: return ours.get<std::int64_t>() == ref.i;
    case Json::value_t::number_float: return ours.get<double>() == ref.d;
    default: return true;  // null
  }
}

// The byte arrays' places: members "bytes" or elements of the arguments.
bool same_arguments(const Json& ours, const Reference& r, std::uint32_t at) {
  const Reference::Node& ref = r.node(at);
  if (!ours.is_structured() || ours.type() != ref.type || ours.size() != ref.size) return same(ours, r, at, false);
  std::uint32_t c = ref.first;
  if (ours.is_object()) {
    for (auto a = ours.begin(); a != ours.end(); ++a, c = r.node(c).next) {
      if (a.key() != r.name(r.node(c)) || !same(a.value(), r, r.node(c).value, a.key() == "bytes")) return false;
    }
    return true;
  }
  for (const Json& element : ours) {
    if (!same(element, r, c, true)) return false;
    c = r.node(c).next;
  }
  return true;
}

bool same_call(const Json& ours, const Reference& r, std::string_view under) {
  const std::uint32_t at = r.root();
  if (under.empty()) return same_arguments(ours, r, at);
  const Reference::Node& ref = r.node(at);
  if (!ours.is_object() || ref.type != Json::value_t::object || ours.size() != ref.size)
    return same(ours, r, at, false);
  std::uint32_t m = ref.first;
  for (auto a = ours.begin(); a != ours.end(); ++a, m = r.node(m).next) {
    const std::uint32_t v = r.node(m).value;
    if (a.key() != r.name(r.node(m))) return false;
    if (!(a.key() == under ? same_arguments(a.value(), r, v) : same(a.value(), r, v, false))) return false;
  }
  return true;
}

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// Raw texts are kept to the written ones' size, which holds every bound the
// reader has (above); a longer one only costs time.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  nuvra::fuzz::default_flags(argc, argv, {"-max_len=1025"});  // the options byte and 1 KiB
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  static Writer w;
  if (flags & 1) {
    w.run(data + 1, size - 1, flags & 0x80);
    text = w.out;
  }

  static const nuvra::rt::CallByteArrays at_top{}, under_args{"args"};
  nuvra::rt::JsonReadOptions o;
  o.refuse_duplicates = flags & 2;
  if (flags & 4) o.byte_arrays = flags & 8 ? &under_args : &at_top;
  if (flags & 16) o.max_depth = 1 + flags % 7;
  // The size limit at the text's own size, or one byte short of it: a text
  // refused unread never reaches the parser, so the limit takes no more
  // inputs than the boundary needs.
  if (flags & 32) o.max_bytes = text.size() - (flags & 64 && !text.empty() ? 1 : 0);
  static std::vector<std::string> repeated;
  repeated.clear();
  o.repeated_top_level = &repeated;

  auto ours = nuvra::rt::read_json(text, o);
  static Reference reference;
  reference.reset(text.size());
  const bool read_whole = Json::sax_parse(text, &reference);
  // nlohmann takes a NUL byte for the end of the text; RFC 8259, and ours,
  // refuse one after the value.
  const std::size_t nul = text.find('\0');
  const bool valid = read_whole && nul == std::string::npos;
  if (read_whole && !valid) reference.error_at = nul;
  const bool one_call = read_whole && reference.top_calls == 1;
  if (text.size() > o.max_bytes) {
    // Refused unread, whatever the text holds.
    require(!ours && ours.error().kind == JsonReadError::Kind::TooLarge && ours.error().limit == o.max_bytes);
  } else if (!valid && !reference.too_deep) {
    // A limit may be met first; a syntax error is never read as a value, and
    // is found at the same byte.
    require(!ours);
    if (ours.error().kind == JsonReadError::Kind::Syntax) require(reference.error_at == ours.error().offset);
  } else if (reference.too_deep || reference.max_depth > o.max_depth) {
    require(!ours && (ours.error().kind == JsonReadError::Kind::TooDeep ||
                      (o.refuse_duplicates && ours.error().kind == JsonReadError::Kind::Duplicate)));
  } else if (o.refuse_duplicates && reference.repeats) {
    require(!ours && ours.error().kind == JsonReadError::Kind::Duplicate);
  } else {
    require(bool(ours));
    require(o.byte_arrays ? same_call(*ours, reference, o.byte_arrays->arguments)
                          : same(*ours, reference, reference.root(), false));
    if (!o.refuse_duplicates) require(repeated.size() == reference.top_repeats);
  }
  auto found = nuvra::rt::read_top_level_scalar(text, "call");
  if (one_call) {
    const std::uint32_t call = reference.member(reference.root(), "call");
    const auto type = reference.node(call).type;
    const bool structured = type == Json::value_t::object || type == Json::value_t::array;
    require(structured ? !found : found && same(*found, reference, call, false));
  }
  return 0;
}
