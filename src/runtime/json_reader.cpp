#include "runtime/json_reader.h"

#include <highwayhash/sip_hash.h>

#include <random>
#include <utility>

#include "runtime/text.h"

namespace nuvra::rt {

namespace {

using Members = Json::object_t::Container;  // the ordered object's own vector
using Bytes = Json::binary_t;

Members& members_of(Json& object) { return static_cast<Members&>(object.get_ref<Json::object_t&>()); }

// A key drawn once per process: names sent on purpose to collide would
// otherwise make reading an object quadratic again.
struct HashKey {
  highwayhash::SipHash13State::Key key;
  HashKey() {
    std::random_device rd;
    for (auto& k : key) k = (std::uint64_t(rd()) << 32) ^ rd();
  }
};

std::uint64_t hash_name(std::string_view s) {
  static const HashKey k;
  return highwayhash::SipHash13(k.key, s.data(), s.size());
}

// The member names of one object being read, once it has more than a few:
// open addressing over member indices, so looking a name up costs the same
// at the millionth member as at the tenth.
class NameIndex {
 public:
  static constexpr std::size_t kLinear = 16;  // below this a scan is faster

  std::size_t find(const Members& m, std::string_view name) {
    if (slots_.empty()) {
      if (m.size() < kLinear) {
        for (std::size_t i = 0; i < m.size(); ++i) {
          if (m[i].first == name) return i;
        }
        return npos;
      }
      rebuild(m, 64);
    }
    const std::uint64_t h = hash_name(name);
    for (std::size_t s = h & mask(); slots_[s]; s = (s + 1) & mask()) {
      const std::uint64_t v = slots_[s];
      const std::size_t i = std::size_t(v & 0xFFFFFFFFu) - 1;
      if ((v >> 32) == (h >> 32) && m[i].first == name) return i;
    }
    return npos;
  }

  // The member just appended at the end of `m`.
  void added(const Members& m) {
    if (slots_.empty()) return;  // still scanned
    if ((m.size() + 1) * 2 > slots_.size()) {
      rebuild(m, slots_.size() * 2);
      return;
    }
    insert(hash_name(m.back().first), m.size() - 1);
  }

  static constexpr std::size_t npos = std::size_t(-1);

 private:
  std::size_t mask() const { return slots_.size() - 1; }
  void insert(std::uint64_t h, std::size_t i) {
    std::size_t s = h & mask();
    while (slots_[s]) s = (s + 1) & mask();
    slots_[s] = (h & 0xFFFFFFFF00000000u) | std::uint64_t(i + 1);
  }
  void rebuild(const Members& m, std::size_t size) {
    while (size < m.size() * 2 + 2) size *= 2;
    slots_.assign(size, 0);
    for (std::size_t i = 0; i < m.size(); ++i) insert(hash_name(m[i].first), i);
  }

  std::vector<std::uint64_t> slots_;  // (hash's high half << 32) | index + 1; 0 is free
};

// Builds the value from the parser's events (nlohmann's SAX interface).
class Builder {
 public:
  Builder(const JsonReadOptions& o) : o_(o) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool b) { return put(Json(b)); }
  bool number_integer(std::int64_t v) { return put(Json(v)); }
  bool number_unsigned(std::uint64_t v) {
    if (!frames_.empty() && frames_.back().kind == Kind::Bytes) {
      if (v <= 255) {
        frames_.back().value->get_binary().push_back(std::uint8_t(v));
        return true;
      }
    }
    return put(Json(v));
  }
  bool number_float(double v, const std::string&) { return put(Json(v)); }
  bool string(std::string& s) { return put(Json(taken(s))); }
  bool binary(Bytes& b) { return put(Json::binary(std::move(b))); }

  bool start_object(std::size_t) { return open(Json::object(), Kind::Object); }
  bool end_object() {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (byte_place()) return open(Json::binary(Bytes::container_type{}), Kind::Bytes);
    return open(Json::array(), Kind::Array);
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }

  bool key(std::string& name) {
    Frame& f = frames_.back();
    Members& m = members_of(*f.value);
    const std::size_t at = f.names.find(m, name);
    if (at != NameIndex::npos) {
      if (o_.refuse_duplicates) {
        error_ = JsonReadError{JsonReadError::Kind::Duplicate, 0, 0, text_prefix(name, 32)};
        return false;
      }
      if (frames_.size() == 1 && o_.repeated_top_level) o_.repeated_top_level->push_back(name);
      if (o_.repeated_in_arguments && o_.byte_arrays) note_repeated(name);
      f.member = at;
      m[at].second = Json();  // the last value counts, in the first one's place
      return true;
    }
    m.emplace_back(taken(name), Json());
    f.names.added(m);
    f.member = m.size() - 1;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    if (!error_) error_ = JsonReadError{JsonReadError::Kind::Syntax, position ? position - 1 : 0, 0, {}};
    return false;
  }

  Json take() { return std::move(root_); }
  std::optional<JsonReadError>& error() { return error_; }

 private:
  enum class Kind : std::uint8_t { Array, Object, Bytes };
  struct Frame {
    Json* value;  // stays put: its container grows only once it is complete
    Kind kind;
    bool arguments;           // the call's arguments (CallByteArrays)
    std::size_t member = 0;   // object: the member whose value comes next
    NameIndex names;          // object
  };

  // The lexer clears its buffer before each token: a long text is taken
  // rather than copied; a short one is copied, so the buffer keeps its room.
  static std::string taken(std::string& s) {
    if (s.size() >= 4096) return std::move(s);
    return s;
  }

  Json* slot() {
    Frame& f = frames_.back();
    if (f.kind == Kind::Object) return &members_of(*f.value)[f.member].second;
    auto& a = f.value->get_ref<Json::array_t&>();
    a.emplace_back();
    return &a.back();
  }

  bool put(Json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    if (frames_.back().kind == Kind::Bytes) unbyte(frames_.back());
    *slot() = std::move(v);
    return true;
  }

  bool open(Json v, Kind kind) {
    if (frames_.size() >= o_.max_depth) {
      error_ = JsonReadError{JsonReadError::Kind::TooDeep, 0, o_.max_depth, {}};
      return false;
    }
    bool arguments = false;
    if (o_.byte_arrays) {
      if (o_.byte_arrays->arguments.empty()) {
        arguments = frames_.empty();
      } else {
        arguments = frames_.size() == 1 && frames_[0].kind == Kind::Object &&
                    current_name(frames_[0]) == o_.byte_arrays->arguments;
      }
    }
    Json* at;
    if (frames_.empty()) {
      root_ = std::move(v);
      at = &root_;
    } else {
      if (frames_.back().kind == Kind::Bytes) unbyte(frames_.back());
      at = slot();
      *at = std::move(v);
    }
    frames_.push_back(Frame{at, kind, arguments});
    return true;
  }

  const std::string& current_name(Frame& f) { return members_of(*f.value)[f.member].first; }

  // `name` was given again in the innermost open object: noted when that
  // object lies inside an argument's value.
  void note_repeated(const std::string& name) {
    auto& notes = *o_.repeated_in_arguments;
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      if (!frames_[i].arguments) continue;
      if (frames_[i].kind != Kind::Object) return;
      const std::string& argument = current_name(frames_[i]);
      // An argument's value is read in one piece: its note is the last one.
      if (notes.empty() || notes.back().first != argument) notes.emplace_back(argument, text_prefix(name, 64));
      return;
    }
  }

  bool byte_place() {
    if (frames_.empty() || !frames_.back().arguments) return false;
    Frame& f = frames_.back();
    return f.kind == Kind::Array || (f.kind == Kind::Object && current_name(f) == o_.byte_arrays->member);
  }

  // A value other than a byte in a byte array: it is an array after all.
  static void unbyte(Frame& f) {
    Bytes bytes = std::move(f.value->get_binary());
    Json a = Json::array();
    auto& elements = a.get_ref<Json::array_t&>();
    elements.reserve(bytes.size() + 1);
    for (std::uint8_t b : bytes) elements.emplace_back(std::uint64_t(b));
    *f.value = std::move(a);
    f.kind = Kind::Array;
  }

  const JsonReadOptions& o_;
  Json root_;
  std::vector<Frame> frames_;
  std::optional<JsonReadError> error_;
};

// Reads nothing but the first top-level member of one name. Its value counts
// once something follows it (a number cut off with the text is no id).
class ScalarFinder {
 public:
  ScalarFinder(std::string_view name, std::size_t size) : name_(name), size_(size) {}

  bool null() { return seen(Json(nullptr)); }
  bool boolean(bool b) { return seen(Json(b)); }
  bool number_integer(std::int64_t v) { return seen(Json(v)); }
  bool number_unsigned(std::uint64_t v) { return seen(Json(v)); }
  bool number_float(double v, const std::string&) { return seen(Json(v)); }
  bool string(std::string& s) { return seen(Json(std::move(s))); }
  bool binary(Bytes&) { return seen(Json()); }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return depth_ > 0 && open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (value_) return confirm();
    wanted_ = depth_ == 1 && k == name_;
    return true;
  }
  // A position past the text's end: it ended right after the value.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    if (value_ && position <= size_) confirmed_ = true;
    return false;
  }

  std::optional<Json> take() { return confirmed_ ? std::move(value_) : std::nullopt; }

 private:
  bool confirm() {
    confirmed_ = true;
    return false;
  }
  bool open() {
    if (value_) return confirm();
    if (wanted_) return false;  // not a scalar
    ++depth_;
    return true;
  }
  bool close() {
    if (value_) return confirm();
    --depth_;
    return true;
  }
  bool seen(Json v) {
    if (value_) return confirm();
    if (depth_ == 0) return false;  // no object
    if (wanted_) value_ = std::move(v);
    return true;
  }

  std::string_view name_;
  std::size_t size_;
  std::size_t depth_ = 0;
  bool wanted_ = false;
  bool confirmed_ = false;
  std::optional<Json> value_;
};

}  // namespace

std::string JsonReadError::text() const {
  switch (kind) {
    case Kind::Syntax:
      return "invalid JSON at byte " + std::to_string(offset);
    case Kind::TooDeep:
      return "JSON nested deeper than " + std::to_string(limit) + " levels";
    case Kind::TooLarge:
      return "JSON text larger than " + std::to_string(limit) + " bytes";
    case Kind::Duplicate:
      return "JSON member " + Json(name).dump(-1, ' ', false, Json::error_handler_t::replace) + " given twice";
  }
  return "invalid JSON";
}

Expected<Json, JsonReadError> read_json(std::string_view text, const JsonReadOptions& options) {
  if (text.size() > options.max_bytes) {
    return make_unexpected(JsonReadError{JsonReadError::Kind::TooLarge, 0, options.max_bytes, {}});
  }
  Builder b(options);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok || b.error()) {
    if (!b.error()) b.error() = JsonReadError{};
    return make_unexpected(std::move(*b.error()));
  }
  return b.take();
}

std::optional<Json> read_top_level_scalar(std::string_view text, std::string_view name) {
  ScalarFinder f(name, text.size());
  Json::sax_parse(text.begin(), text.end(), &f, nlohmann::detail::input_format_t::json, /*strict=*/false,
                  /*ignore_comments=*/false);
  return f.take();
}

std::string text_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  return std::string(utf8_prefix(text, max_bytes)) + "\u2026";
}

}  // namespace nuvra::rt
