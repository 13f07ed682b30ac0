// The basic URL parser of the URL Standard (without state override), over
// UTF-8 bytes. Each state that only scans forward (authority, host, port,
// path, query, fragment) takes its whole run of input at once and writes
// straight into the Url, so the cost is one pass with no copy per code point.
#include <algorithm>
#include <array>

#include "base/url/url.h"
#include "base/url/url_encoding.h"
#include "base/url/url_host.h"
#include "base/url/url_record.h"
#include "runtime/text.h"

namespace nuvra::url {
namespace {

using namespace detail;

constexpr int kEof = -1;
constexpr const char* kInvalid = "not a valid URL";

// How the path state treats a byte.
enum PathClass : std::uint8_t { kCopy, kEncode, kStop, kBackslash };

constexpr std::array<std::uint8_t, 256> make_path_classes() {
  std::array<std::uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    t[b] = in_encode_set(static_cast<unsigned char>(b), EncodeSet::Path) ? kEncode : kCopy;
  }
  t['/'] = t['?'] = t['#'] = kStop;
  t['\\'] = kBackslash;
  return t;
}

// Bytes the opaque path state copies as they are.
constexpr std::array<bool, 256> make_opaque_plain() {
  std::array<bool, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = !in_encode_set(static_cast<unsigned char>(b), EncodeSet::C0Control);
  t['?'] = t['#'] = t[' '] = false;
  return t;
}

constexpr char kHex[] = "0123456789ABCDEF";

void append_escaped(std::string& out, unsigned char b) {
  const char esc[3] = {'%', kHex[b >> 4], kHex[b & 0xF]};
  out.append(esc, 3);
}

// Room for what a long input will write, without giving up the short string
// buffer for a short one.
void reserve_for(std::string& s, std::size_t more) {
  if (more > 16) s.reserve(s.size() + more);
}

class Parser {
 public:
  Parser(std::string_view in, const Url* base) : in_(in), base_(base) {}

  bool run() {
    const std::size_t n = in_.size();
    if (n > 0 && is_ascii_alpha(static_cast<unsigned char>(in_[0]))) {
      std::size_t i = 1;
      while (i < n &&
             (is_ascii_alnum(static_cast<unsigned char>(in_[i])) || in_[i] == '+' || in_[i] == '-' || in_[i] == '.')) {
        ++i;
      }
      if (i < n && in_[i] == ':') return after_scheme(i);
    }
    return no_scheme();
  }

  Url url;

 private:
  int at(std::size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof; }

  void set_scheme(std::string_view s) {
    url.scheme = s;
    special_ = is_special_scheme(url.scheme);
    file_ = url.scheme == "file";
  }

  bool after_scheme(std::size_t colon) {
    url.scheme.resize(colon);
    for (std::size_t k = 0; k < colon; ++k) url.scheme[k] = rt::ascii_lower(in_[k]);
    special_ = is_special_scheme(url.scheme);
    file_ = url.scheme == "file";
    const std::size_t p = colon + 1;
    if (file_) return file(p);
    if (special_) {
      if (base_ && base_->scheme == url.scheme && !(at(p) == '/' && at(p + 1) == '/')) return relative(p);
      return authority(skip_slashes(p));
    }
    if (at(p) == '/') {
      if (at(p + 1) == '/') return authority(p + 2);
      return path(p + 1);
    }
    url.opaque_path = true;
    opaque_path(p);
    return true;
  }

  std::size_t skip_slashes(std::size_t p) const {
    while (at(p) == '/' || at(p) == '\\') ++p;
    return p;
  }

  bool no_scheme() {
    if (!base_) return false;
    if (base_->opaque_path) {
      if (at(0) != '#') return false;
      set_scheme(base_->scheme);
      url.opaque_path = true;
      url.path = base_->path;
      url.query = base_->query;
      fragment(1);
      return true;
    }
    if (base_->scheme == "file") return file(0);
    return relative(0);
  }

  bool relative(std::size_t p) {
    set_scheme(base_->scheme);
    const int c = at(p);
    if (c == '/' || (special_ && c == '\\')) {
      const int next = at(p + 1);
      if (special_ && (next == '/' || next == '\\')) return authority(skip_slashes(p + 2));
      if (next == '/') return authority(p + 2);
      copy_authority(url, *base_);
      return path(p + 1);
    }
    copy_authority(url, *base_);
    url.path = base_->path;
    url.query = base_->query;
    if (c == '?') {
      url.query.emplace();
      query(p + 1);
      return true;
    }
    if (c == '#') {
      fragment(p + 1);
      return true;
    }
    if (c == kEof) return true;
    url.query.reset();
    shorten_path(url.path, false);
    return path(p);
  }

  bool ends_authority(char c) const { return c == '/' || c == '?' || c == '#' || (special_ && c == '\\'); }

  bool authority(std::size_t p) {
    std::size_t end = p;
    while (end < in_.size() && !ends_authority(in_[end])) ++end;
    const std::string_view text = in_.substr(p, end - p);
    const auto at_sign = text.rfind('@');
    std::size_t host_start = p;
    if (at_sign != std::string_view::npos) {
      if (at_sign + 1 == text.size()) return false;
      // Every "@" but the last is part of the credentials, where it is
      // encoded like any other byte of the userinfo set.
      const std::string_view info = text.substr(0, at_sign);
      const auto colon = info.find(':');
      append_percent_encoded(url.username, info.substr(0, colon), EncodeSet::Userinfo);
      if (colon != std::string_view::npos) {
        append_percent_encoded(url.password, info.substr(colon + 1), EncodeSet::Userinfo);
      }
      host_start = p + at_sign + 1;
    }
    return host(host_start, end);
  }

  bool host(std::size_t start, std::size_t end) {
    std::size_t colon = end;
    bool inside_brackets = false;
    for (std::size_t i = start; i < end; ++i) {
      const char c = in_[i];
      if (c == ':' && !inside_brackets) {
        colon = i;
        break;
      }
      if (c == '[') inside_brackets = true;
      if (c == ']') inside_brackets = false;
    }
    if (colon == start && colon != end) return false;
    if (colon == end && special_ && start == end) return false;
    auto kind = parse_host(in_.substr(start, colon - start), !special_, url.host);
    if (!kind) return false;
    url.host_kind = *kind;
    if (colon != end && !port(colon + 1, end)) return false;
    return path_start(end);
  }

  bool port(std::size_t start, std::size_t end) {
    if (start == end) return true;
    std::uint32_t value = 0;
    for (std::size_t i = start; i < end; ++i) {
      const char c = in_[i];
      if (!is_ascii_digit(static_cast<unsigned char>(c))) return false;
      value = value * 10 + unsigned(c - '0');
      if (value > 65535) return false;
    }
    auto def = default_port(url.scheme);
    if (def && *def == value) {
      url.port.reset();
    } else {
      url.port = static_cast<std::uint16_t>(value);
    }
    return true;
  }

  bool file(std::size_t p) {
    set_scheme("file");
    url.host_kind = HostKind::Empty;
    url.host.clear();
    const bool file_base = base_ && base_->scheme == "file";
    const int c = at(p);
    if (c == '/' || c == '\\') {
      const int next = at(p + 1);
      if (next == '/' || next == '\\') return file_host(p + 2);
      if (file_base) {
        url.host_kind = base_->host_kind;
        url.host = base_->host;
        const auto first = first_segment(base_->path);
        if (!starts_with_windows_drive_letter(in_.substr(p + 1)) && is_windows_drive_letter(first, true)) {
          url.path.push_back('/');
          url.path += first;
        }
      }
      return path(p + 1);
    }
    if (file_base) {
      url.host_kind = base_->host_kind;
      url.host = base_->host;
      url.path = base_->path;
      url.query = base_->query;
      if (c == '?') {
        url.query.emplace();
        query(p + 1);
        return true;
      }
      if (c == '#') {
        fragment(p + 1);
        return true;
      }
      if (c == kEof) return true;
      url.query.reset();
      if (!starts_with_windows_drive_letter(in_.substr(p))) {
        shorten_path(url.path, true);
      } else {
        url.path.clear();
      }
    }
    return path(p);
  }

  bool file_host(std::size_t p) {
    std::size_t end = p;
    while (end < in_.size() && in_[end] != '/' && in_[end] != '\\' && in_[end] != '?' && in_[end] != '#') ++end;
    const std::string_view buffer = in_.substr(p, end - p);
    // A drive letter here is the path's first segment, not a host.
    if (is_windows_drive_letter(buffer, false)) return path(end, buffer);
    if (!buffer.empty()) {
      auto kind = parse_host(buffer, false, url.host);
      if (!kind) return false;
      url.host_kind = *kind;
      if (*kind == HostKind::Domain && url.host == "localhost") {
        url.host_kind = HostKind::Empty;
        url.host.clear();
      }
    }
    return path_start(end);
  }

  bool path_start(std::size_t p) {
    const int c = at(p);
    if (special_) return path(c == '/' || c == '\\' ? p + 1 : p);
    if (c == '?') {
      url.query.emplace();
      query(p + 1);
      return true;
    }
    if (c == '#') {
      fragment(p + 1);
      return true;
    }
    if (c == kEof) return true;
    return path(c == '/' ? p + 1 : p);
  }

  // The segment that began at `seg` (its "/") has ended; `slash` tells
  // whether another one follows.
  void end_segment(std::size_t seg, bool slash) {
    std::string& out = url.path;
    const std::string_view s(out.data() + seg + 1, out.size() - seg - 1);
    if (is_double_dot(s)) {
      out.resize(seg);
      shorten_path(out, file_);
      if (!slash) out.push_back('/');
    } else if (is_single_dot(s)) {
      out.resize(seg);
      if (!slash) out.push_back('/');
    } else if (file_ && seg == 0 && is_windows_drive_letter(s, false)) {
      out[seg + 2] = ':';
    }
  }

  // The path state from `p`, with `first` already in the first segment.
  bool path(std::size_t p, std::string_view first = {}) {
    static constexpr auto kClasses = make_path_classes();
    std::string& out = url.path;
    const std::size_t n = in_.size();
    reserve_for(out, n - p + 1);
    std::size_t seg = out.size();
    out.push_back('/');
    out += first;
    while (true) {
      std::size_t i = p;
      while (i < n && kClasses[static_cast<unsigned char>(in_[i])] == kCopy) ++i;
      out.append(in_.data() + p, i - p);
      if (i == n) {
        end_segment(seg, false);
        return true;
      }
      const auto b = static_cast<unsigned char>(in_[i]);
      p = i + 1;
      const auto cls = kClasses[b];
      if (cls == kEncode) {
        append_escaped(out, b);
        continue;
      }
      if (cls == kBackslash && !special_) {
        out.push_back('\\');
        continue;
      }
      if (b == '/' || b == '\\') {
        end_segment(seg, true);
        seg = out.size();
        out.push_back('/');
        continue;
      }
      end_segment(seg, false);
      if (b == '?') {
        url.query.emplace();
        query(p);
      } else {
        fragment(p);
      }
      return true;
    }
  }

  void opaque_path(std::size_t p) {
    static constexpr auto kPlain = make_opaque_plain();
    std::string& out = url.path;
    const std::size_t n = in_.size();
    reserve_for(out, n - p);
    while (true) {
      std::size_t i = p;
      while (i < n && kPlain[static_cast<unsigned char>(in_[i])]) ++i;
      out.append(in_.data() + p, i - p);
      if (i == n) return;
      const auto b = static_cast<unsigned char>(in_[i]);
      p = i + 1;
      if (b == '?') {
        url.query.emplace();
        query(p);
        return;
      }
      if (b == '#') {
        fragment(p);
        return;
      }
      if (b == ' ') {
        // The last space before a query or fragment is encoded, so that
        // the path does not end in a space.
        const int next = at(p);
        if (next == '?' || next == '#') {
          out += "%20";
        } else {
          out.push_back(' ');
        }
        continue;
      }
      append_escaped(out, b);
    }
  }

  void query(std::size_t p) {
    const auto hash = in_.find('#', p);
    const std::string_view text = in_.substr(p, hash == std::string_view::npos ? std::string_view::npos : hash - p);
    reserve_for(*url.query, text.size());
    append_percent_encoded(*url.query, text, special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
    if (hash != std::string_view::npos) fragment(hash + 1);
  }

  void fragment(std::size_t p) {
    url.fragment.emplace();
    const std::string_view text = in_.substr(std::min(p, in_.size()));
    reserve_for(*url.fragment, text.size());
    append_percent_encoded(*url.fragment, text, EncodeSet::Fragment);
  }

  std::string_view in_;
  const Url* base_;
  bool special_ = false;
  bool file_ = false;
};

Expected<Url, std::string> run(std::string_view text, const Url* base) {
  if (!rt::is_valid_utf8(text)) return make_unexpected(std::string(kInvalid));
  std::string storage;
  Parser parser(preprocess(text, storage), base);
  if (!parser.run()) return make_unexpected(std::string(kInvalid));
  return std::move(parser.url);
}

}  // namespace

Expected<Url, std::string> parse(std::string_view input) { return run(input, nullptr); }

Expected<Url, std::string> parse(std::string_view input, const Url& base) { return run(input, &base); }

}  // namespace nuvra::url
