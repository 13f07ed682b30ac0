#include "runtime/json_reader.h"

#include <highwayhash/sip_hash.h>
#include <locale.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "runtime/random.h"
#include "runtime/text.h"

namespace nuvra::rt {

namespace {

using Members = Json::object_t::Container;                 // the ordered object's own vector
using Staged = std::vector<std::pair<std::string, Json>>;  // an object's first members, as it is read
using Bytes = Json::binary_t;

Members& members_of(Json& object) { return static_cast<Members&>(object.get_ref<Json::object_t&>()); }

// A key drawn once per process: names sent on purpose to collide would
// otherwise make reading an object quadratic again.
struct HashKey {
  highwayhash::SipHash13State::Key key;
  // Without the random source the key holds what it gave: still a key, only guessable.
  HashKey() : key{} { (void)fill_random(key, sizeof key); }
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

  template <class M>
  std::size_t find(const M& m, std::string_view name) {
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
  template <class M>
  void added(const M& m) {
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
  template <class M>
  void rebuild(const M& m, std::size_t size) {
    while (size < m.size() * 2 + 2) size *= 2;
    slots_.assign(size, 0);
    for (std::size_t i = 0; i < m.size(); ++i) insert(hash_name(m[i].first), i);
  }

  std::vector<std::uint64_t> slots_;  // (hash's high half << 32) | index + 1; 0 is free
};

// The blanks between tokens, looked up rather than compared four times a byte.
constexpr auto kBlank = [] {
  std::array<bool, 256> t{};
  for (int c : {' ', '\n', '\r', '\t'}) t[c] = true;
  return t;
}();

// One pass over the text, with no recursion and no exception: a lexer that
// scans strings and numbers in bulk, and a loop over the open arrays and
// objects that calls the handler as nlohmann's SAX interface would. What it
// accepts is RFC 8259 as nlohmann's strict parser reads it (a byte-order mark
// at the start is skipped), with numbers read the same way and the same
// offsets for errors: the byte where reading stopped, or for a token that
// cannot stand where it does, the token's last byte.
template <class Handler>
class Reader {
 public:
  Reader(std::string_view text, Handler& h)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), h_(h) {
    open_.swap(t_open);
  }
  ~Reader() {
    open_.clear();
    open_.swap(t_open);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Not `strict`: stops after the first value, whatever follows it.
  bool run(bool strict) {
    if (p_ != end_ && std::uint8_t(*p_) == 0xEF) {
      for (const char* bom = "\xEF\xBB\xBF"; *bom; ++bom, ++p_) {
        if (p_ == end_ || *p_ != *bom) return fail_at(p_), error();
      }
    }
    Tok t = next();
    for (;;) {
      // `t` opens a value.
      switch (t) {
        case Tok::BeginObject:
          if (!h_.start_object()) return false;
          t = next();
          if (t == Tok::EndObject) {
            if (!h_.end_object()) return false;
            break;
          }
          open_.push_back(true);
          if (!member(t)) return false;
          t = next();
          continue;
        case Tok::BeginArray:
          if (!h_.start_array()) return false;
          t = next();
          if (t == Tok::EndArray) {
            if (!h_.end_array()) return false;
            break;
          }
          open_.push_back(false);
          continue;
        case Tok::String:
          if (!h_.string(str_)) return false;
          break;
        case Tok::Unsigned:
          if (!h_.number_unsigned(u_)) return false;
          break;
        case Tok::Integer:
          if (!h_.number_integer(i_)) return false;
          break;
        case Tok::Float:
          if (!std::isfinite(d_)) return error();
          if (!h_.number_float(d_)) return false;
          break;
        case Tok::True:
        case Tok::False:
          if (!h_.boolean(t == Tok::True)) return false;
          break;
        case Tok::Null:
          if (!h_.null()) return false;
          break;
        default: return error();
      }
      // After a value: close what ends here, up to the next value.
      for (;;) {
        if (open_.empty()) {
          if (strict && next() != Tok::End) return error();
          return true;
        }
        t = next();
        const bool object = open_.back();
        if (t == Tok::Comma) {
          t = next();
          if (object) {
            if (!member(t)) return false;
            t = next();
          }
          break;
        }
        if (t != (object ? Tok::EndObject : Tok::EndArray)) return error();
        open_.pop_back();
        if (!(object ? h_.end_object() : h_.end_array())) return false;
      }
    }
  }

 private:
  // clang-format off
  enum class Tok : std::uint8_t {
    BeginObject, EndObject, BeginArray, EndArray, Colon, Comma,
    String, Unsigned, Integer, Float, True, False, Null, End, Error,
  };
  // clang-format on

  bool error() { return h_.parse_error(last_); }
  Tok fail_at(const char* at) {
    last_ = std::size_t(at - begin_);
    return Tok::Error;
  }
  Tok single(Tok t) {
    last_ = std::size_t(p_++ - begin_);
    return t;
  }

  // A name, then the colon before its value.
  bool member(Tok t) {
    if (t != Tok::String) return error();
    if (!h_.key(str_)) return false;
    if (next() != Tok::Colon) return error();
    return true;
  }

  Tok next() {
    while (p_ != end_ && kBlank[std::uint8_t(*p_)]) ++p_;
    if (p_ == end_) {
      last_ = std::size_t(end_ - begin_);
      return Tok::End;
    }
    switch (*p_) {
      case '{': return single(Tok::BeginObject);
      case '}': return single(Tok::EndObject);
      case '[': return single(Tok::BeginArray);
      case ']': return single(Tok::EndArray);
      case ':': return single(Tok::Colon);
      case ',': return single(Tok::Comma);
      case '"': return string();
      case 't': return literal("true", Tok::True);
      case 'f': return literal("false", Tok::False);
      case 'n': return literal("null", Tok::Null);
      // clang-format off
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return number();
      // clang-format on
      default: return fail_at(p_);
    }
  }

  Tok literal(std::string_view word, Tok t) {
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (p_ + i == end_ || p_[i] != word[i]) return fail_at(p_ + i);
    }
    p_ += word.size();
    last_ = std::size_t(p_ - 1 - begin_);
    return t;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  Tok number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !digit(*p_)) return fail_at(p_);
    const char* digits = p_;
    if (*p_++ != '0') {
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    const char* digits_end = p_;
    bool fraction = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return fail_at(p_);
      while (p_ != end_ && digit(*p_)) ++p_;
      fraction = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return fail_at(p_);
      while (p_ != end_ && digit(*p_)) ++p_;
      fraction = true;
    }
    last_ = std::size_t(p_ - 1 - begin_);
    if (!fraction) {
      // An integer that does not fit its type is read as a double.
      std::uint64_t v = 0;
      bool fits = true;
      for (const char* d = digits; d != digits_end && fits; ++d) {
        const unsigned n = unsigned(*d - '0');
        fits = v <= (std::numeric_limits<std::uint64_t>::max() - n) / 10;
        v = v * 10 + n;
      }
      constexpr std::uint64_t kMinMagnitude = std::uint64_t(1) << 63;
      if (fits && !negative) {
        u_ = v;
        return Tok::Unsigned;
      }
      if (fits && v <= kMinMagnitude) {
        i_ = v == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(v);
        return Tok::Integer;
      }
    }
    d_ = to_double(start, p_);
    return Tok::Float;
  }

  // Whatever the process's locale: the decimal point is a dot.
  static double to_double(const char* from, const char* to) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    char small[64];
    std::string large;
    const std::size_t n = std::size_t(to - from);
    char* s = small;
    if (n >= sizeof small) {
      large.assign(from, to);
      s = large.data();
    } else {
      std::memcpy(small, from, n);
      small[n] = 0;
    }
    return strtod_l(s, nullptr, c_locale);
  }

  // The high bit of each of eight bytes that cannot stand in a string as it
  // is: a control character, a quote, a backslash, a byte of 0x80 or more. A
  // borrow can mark bytes after the first such byte too, never one before it.
  static std::uint64_t stops(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101u, high = 0x8080808080808080u;
    auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & high; };
    return (w & high) | ((w - ones * 0x20) & ~w & high) | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'));
  }
  // To the first byte from p_ that stops a string, or end_: eight bytes at a
  // time, the last few as a word padded with NULs (which stop one), and the
  // place within a word from its lowest mark, so no byte is looked at alone.
  void skip_plain() {
    static_assert(std::endian::native == std::endian::little, "the first byte is the word's lowest");
    for (; end_ - p_ >= 8; p_ += 8) {
      std::uint64_t w;
      std::memcpy(&w, p_, 8);
      if (const std::uint64_t m = stops(w)) {
        p_ += std::countr_zero(m) / 8;
        return;
      }
    }
    if (p_ == end_) return;
    const auto left = std::size_t(end_ - p_);
    std::uint64_t w = 0;
    std::memcpy(&w, p_, left);
    p_ += std::min<std::size_t>(std::size_t(std::countr_zero(stops(w))) / 8, left);
  }

  Tok string() {
    ++p_;
    const char* run = p_;  // bytes since the last escape, copied as they are
    bool escaped = false;
    for (;;) {
      skip_plain();
      if (p_ == end_) return fail_at(p_);
      const std::uint8_t c = std::uint8_t(*p_);
      if (c == '"') {
        if (escaped) {
          buf_.append(run, p_);
          str_ = buf_;
        } else {
          str_ = std::string_view(run, std::size_t(p_ - run));
        }
        last_ = std::size_t(p_++ - begin_);
        return Tok::String;
      }
      if (c == '\\') {
        if (!escaped) buf_.clear();
        escaped = true;
        buf_.append(run, p_);
        if (!escape()) return Tok::Error;
        run = p_;
      } else if (c < 0x20) {
        return fail_at(p_);
      } else if (!utf8()) {
        return Tok::Error;
      }
    }
  }

  // A sequence of UTF-8 at p_, its bytes in the ranges RFC 3629 allows
  // (no overlong forms, no surrogates, nothing past U+10FFFF).
  bool utf8() {
    const std::string_view all(begin_, std::size_t(end_ - begin_));
    const std::size_t at = std::size_t(p_ - begin_);
    char32_t cp;
    if (const std::size_t n = decode_utf8_at(all, at, cp)) {
      p_ += n;
      return true;
    }
    fail_at(begin_ + utf8_error_at(all, at));
    return false;
  }

  // Four hex digits after "\u"; -1 and the error's place set when not.
  long hex4() {
    long v = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_) return fail_at(p_), -1;
      const int d = hex_digit_value(*p_);
      if (d < 0) return fail_at(p_), -1;
      v = v * 16 + d;
    }
    return v;
  }

  bool escape() {
    ++p_;  // the backslash
    if (p_ == end_) return fail_at(p_), false;
    char out;
    switch (*p_) {
      case '"': out = '"'; break;
      case '\\': out = '\\'; break;
      case '/': out = '/'; break;
      case 'b': out = '\b'; break;
      case 'f': out = '\f'; break;
      case 'n': out = '\n'; break;
      case 'r': out = '\r'; break;
      case 't': out = '\t'; break;
      case 'u': {
        ++p_;
        long cp = hex4();
        if (cp < 0) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(p_ - 1), false;  // a low half alone
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (p_ == end_ || *p_ != '\\') return fail_at(p_), false;
          ++p_;
          if (p_ == end_ || *p_ != 'u') return fail_at(p_), false;
          ++p_;
          const long low = hex4();
          if (low < 0) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_at(p_ - 1), false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        rt::append_utf8(buf_, char32_t(cp));
        return true;
      }
      default: return fail_at(p_), false;
    }
    buf_.push_back(out);
    ++p_;
    return true;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  Handler& h_;
  std::size_t last_ = 0;  // the current token's last byte, or where an error stopped reading
  std::string_view str_;  // String: in the text, or in buf_ when it had escapes
  std::string buf_;
  std::uint64_t u_ = 0;
  std::int64_t i_ = 0;
  double d_ = 0;
  std::vector<bool> open_;                       // true: an object
  static thread_local std::vector<bool> t_open;  // the last read's, kept for the next
};

template <class Handler>
thread_local std::vector<bool> Reader<Handler>::t_open;

// Builds the value from the reader's events.
//
// An object's own vector copies its pairs when it grows (their names are
// const): every value read so far, deep, once a doubling. So an object holds
// its first members in a buffer of its depth, kept from one object to the
// next, and takes them in a vector of their exact size when it closes. One
// that outgrows the buffer moves into its own vector and grows there by
// hand, names copied and values moved. In the levels whose buffers the
// thread keeps, an array's first elements wait in the same way, so that a
// short one allocates once rather than at each doubling; deeper, or once
// longer, arrays grow as vectors do (their elements move).
class Builder {
 public:
  Builder(const JsonReadOptions& o) : o_(o) {
    frames_.swap(t_kept.frames);
    levels_.swap(t_kept.levels);
  }
  ~Builder() {
    // What a refused text left behind goes; the room stays, for a few levels.
    frames_.clear();
    if (levels_.size() > kKeptLevels) levels_.resize(kKeptLevels);
    for (Level& l : levels_) {
      l.members.clear();
      l.elements.clear();
    }
    // The frames' room is kept whole: at the nesting limit it is some 24 KiB.
    frames_.swap(t_kept.frames);
    levels_.swap(t_kept.levels);
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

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
  bool number_float(double v) { return put(Json(v)); }
  bool string(std::string_view s) { return put(Json(std::string(s))); }

  bool start_object() { return open(Json::object(), Kind::Object); }
  bool end_object() {
    Frame& f = frames_.back();
    if (!f.own) move_staged(staging(), members_of(*f.value), staging().size());
    frames_.pop_back();
    return true;
  }
  bool start_array() {
    if (byte_place()) return open(Json::binary(Bytes::container_type{}), Kind::Bytes);
    return open(Json::array(), Kind::Array);
  }
  bool end_array() {
    Frame& f = frames_.back();
    if (f.kind == Kind::Array && !f.own) move_staged(staged_elements(), elements_of(f), staged_elements().size());
    frames_.pop_back();
    return true;
  }

  bool key(std::string_view name) {
    Frame& f = frames_.back();
    const std::size_t at = f.own ? f.names.find(members_of(*f.value), name) : f.names.find(staging(), name);
    if (at != NameIndex::npos) {
      if (o_.refuse_duplicates) {
        error_ = JsonReadError{JsonReadError::Kind::Duplicate, 0, 0, text_prefix(name, 32)};
        return false;
      }
      if (frames_.size() == 1 && o_.repeated_top_level) o_.repeated_top_level->emplace_back(name);
      if (o_.repeated_in_arguments && o_.byte_arrays) note_repeated(name);
      f.member = at;
      *member_value(f) = Json();  // the last value counts, in the first one's place
      return true;
    }
    if (!f.own && staging().size() == kStaged) {
      move_staged(staging(), members_of(*f.value), 2 * kStaged);
      f.own = true;
    }
    auto append = [&](auto& m) {
      m.emplace_back(std::string(name), Json());
      f.names.added(m);
      f.member = m.size() - 1;
    };
    if (f.own) {
      Members& m = members_of(*f.value);
      if (m.size() == m.capacity()) grow(m);
      append(m);
    } else {
      Staged& m = staging();
      if (m.capacity() == 0) m.reserve(8);  // kept for the next object at this depth
      append(m);
    }
    return true;
  }

  bool parse_error(std::size_t offset) {
    if (!error_) error_ = JsonReadError{JsonReadError::Kind::Syntax, offset, 0, {}};
    return false;
  }

  Json take() { return std::move(root_); }
  std::optional<JsonReadError>& error() { return error_; }

 private:
  static constexpr std::size_t kStaged = 64;  // members or elements held in a depth's buffer
  static constexpr std::size_t kKeptLevels = 16;

  enum class Kind : std::uint8_t { Array, Object, Bytes };
  struct Frame {
    Json* value;  // stays put: its container grows only once it is complete
    Kind kind;
    bool arguments;          // the call's arguments (CallByteArrays)
    bool own = false;        // its members or elements are in its own vector, not its depth's buffer
    std::size_t member = 0;  // object: the member whose value comes next
    NameIndex names;         // object
  };

  // What an object or array of one depth holds while it is read; an array
  // uses its level's buffer only within the kept levels.
  struct Level {
    Staged members;
    std::vector<Json> elements;
  };

  // The buffers of the innermost open object or array.
  Staged& staging() { return levels_[frames_.size() - 1].members; }
  std::vector<Json>& staged_elements() { return levels_[frames_.size() - 1].elements; }
  static Json::array_t& elements_of(Frame& f) { return f.value->get_ref<Json::array_t&>(); }

  Json* member_value(Frame& f) { return f.own ? &members_of(*f.value)[f.member].second : &staging()[f.member].second; }

  // A level's staged members or elements move into the container's own
  // vector, made room for `room`.
  template <class Buffer, class Vector>
  static void move_staged(Buffer& staged, Vector& into, std::size_t room) {
    into.reserve(room);
    for (auto& e : staged) into.emplace_back(std::move(e));
    staged.clear();
  }

  static void grow(Members& m) {
    Members bigger;
    bigger.reserve(std::max<std::size_t>(2 * m.size(), 2 * kStaged));
    for (auto& [name, value] : m) bigger.emplace_back(name, std::move(value));
    m.swap(bigger);
  }

  // Where the next value of the innermost open array or object goes.
  Json* slot() {
    Frame& f = frames_.back();
    if (f.kind == Kind::Object) return member_value(f);
    if (!f.own) {
      std::vector<Json>& staged = staged_elements();
      if (staged.size() < kStaged) {
        if (staged.capacity() == 0) staged.reserve(8);  // kept for the next array at this depth
        return &staged.emplace_back();
      }
      move_staged(staged, elements_of(f), 2 * kStaged);
      f.own = true;
    }
    return &elements_of(f).emplace_back();
  }

  bool put(Json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    if (frames_.back().kind == Kind::Bytes) unbyte();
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
        arguments =
            frames_.size() == 1 && frames_[0].kind == Kind::Object && current_name(0) == o_.byte_arrays->arguments;
      }
    }
    Json* at;
    if (frames_.empty()) {
      root_ = std::move(v);
      at = &root_;
      frames_.reserve(kKeptLevels);  // the usual depth at once rather than by doublings
      levels_.reserve(kKeptLevels);
    } else {
      if (frames_.back().kind == Kind::Bytes) unbyte();
      at = slot();
      *at = std::move(v);
    }
    // Past the kept levels a buffer would be made for one read and dropped.
    frames_.push_back(Frame{at, kind, arguments, kind == Kind::Array && frames_.size() >= kKeptLevels});
    if (levels_.size() < frames_.size()) levels_.emplace_back();
    return true;
  }

  // The name of the member read last in the object open at `depth`.
  const std::string& current_name(std::size_t depth) {
    const Frame& f = frames_[depth];
    return f.own ? members_of(*f.value)[f.member].first : levels_[depth].members[f.member].first;
  }

  // `name` was given again in the innermost open object: noted when that
  // object lies inside an argument's value.
  void note_repeated(std::string_view name) {
    auto& notes = *o_.repeated_in_arguments;
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      if (!frames_[i].arguments) continue;
      if (frames_[i].kind != Kind::Object) return;
      const std::string& argument = current_name(i);
      // An argument's value is read in one piece: its note is the last one.
      if (notes.empty() || notes.back().first != argument) notes.emplace_back(argument, text_prefix(name, 64));
      return;
    }
  }

  bool byte_place() {
    if (frames_.empty() || !frames_.back().arguments) return false;
    Frame& f = frames_.back();
    return f.kind == Kind::Array ||
           (f.kind == Kind::Object && current_name(frames_.size() - 1) == o_.byte_arrays->member);
  }

  // A value other than a byte in the innermost byte array: it is an array
  // after all.
  void unbyte() {
    Frame& f = frames_.back();
    Bytes bytes = std::move(f.value->get_binary());
    Json a = Json::array();
    auto& elements = a.get_ref<Json::array_t&>();
    elements.reserve(bytes.size() + 1);
    for (std::uint8_t b : bytes) elements.emplace_back(std::uint64_t(b));
    *f.value = std::move(a);
    f.kind = Kind::Array;
    f.own = true;
  }

  const JsonReadOptions& o_;
  Json root_;
  std::vector<Frame> frames_;
  std::vector<Level> levels_;  // by depth
  std::optional<JsonReadError> error_;

  // The buffers of the last read on this thread, kept for the next: a read
  // then allocates only for the values it makes.
  struct Kept {
    std::vector<Frame> frames;
    std::vector<Level> levels;
  };
  static thread_local Kept t_kept;
};

thread_local Builder::Kept Builder::t_kept;

// Reads nothing but the first top-level member of one name. Its value counts
// once something follows it (a number cut off with the text is no id).
class ScalarFinder {
 public:
  ScalarFinder(std::string_view name, std::size_t size) : name_(name), size_(size) {}

  bool null() {
    return seen([] { return Json(nullptr); });
  }
  bool boolean(bool b) {
    return seen([b] { return Json(b); });
  }
  bool number_integer(std::int64_t v) {
    return seen([v] { return Json(v); });
  }
  bool number_unsigned(std::uint64_t v) {
    return seen([v] { return Json(v); });
  }
  bool number_float(double v) {
    return seen([v] { return Json(v); });
  }
  bool string(std::string_view s) {
    return seen([s] { return Json(std::string(s)); });
  }
  bool start_object() { return open(); }
  bool start_array() { return depth_ > 0 && open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string_view k) {
    if (value_) return confirm();
    wanted_ = depth_ == 1 && k == name_;
    return true;
  }
  // At the text's end: it ended right after the value.
  bool parse_error(std::size_t offset) {
    if (value_ && offset < size_) confirmed_ = true;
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
  // `make` gives the value; only the wanted one is made.
  template <class Make>
  bool seen(Make make) {
    if (value_) return confirm();
    if (depth_ == 0) return false;  // no object
    if (wanted_) value_ = make();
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
    case Kind::Syntax: return "invalid JSON at byte " + std::to_string(offset);
    case Kind::TooDeep: return "JSON nested deeper than " + std::to_string(limit) + " levels";
    case Kind::TooLarge: return "JSON text larger than " + std::to_string(limit) + " bytes";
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
  const bool ok = Reader(text, b).run(/*strict=*/true);
  if (!ok || b.error()) {
    if (!b.error()) b.error() = JsonReadError{};
    return make_unexpected(std::move(*b.error()));
  }
  return b.take();
}

std::optional<Json> read_top_level_scalar(std::string_view text, std::string_view name) {
  ScalarFinder f(name, text.size());
  Reader(text, f).run(/*strict=*/false);
  return f.take();
}

}  // namespace nuvra::rt
