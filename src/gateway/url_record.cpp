/*
 * Holds the path and record rules the parser applies while it builds a URL. preprocess cleans the
 * input before parsing, split_path turns a base's path into segments, shorten_path and the dot
 * tests edit that list, and finish joins it again. An empty last segment stands for a trailing
 * slash, so splitting and joining must agree on it.
 */
#include "gateway/url_record.h"

#include "gateway/url_encoding.h"

namespace nuvra::url::detail {
namespace {

// Folds only a, so b must already be lower case.
bool ieq(const std::string& a, const char* b) {
  std::size_t n = 0;
  for (; b[n]; ++n) {
    if (n >= a.size() || ascii_lower(static_cast<unsigned char>(a[n])) != static_cast<unsigned char>(b[n])) {
      return false;
    }
  }
  return n == a.size();
}

}  // namespace

// "/a/" gives "a" and "", and "/" gives one empty segment; an empty path gives none.
std::vector<std::string> split_path(const Url& u) {
  std::vector<std::string> segments;
  if (u.opaque_path || u.path.empty()) return segments;
  std::size_t start = 1;  // a serialised list path always begins with "/"
  while (true) {
    auto slash = u.path.find('/', start);
    segments.push_back(u.path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return segments;
    start = slash + 1;
  }
}

bool is_windows_drive_letter(std::u32string_view s, bool normalized) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool is_windows_drive_letter(const std::string& s, bool normalized) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || (!normalized && s[1] == '|'));
}

// The letter must stand alone as a segment: "C:/x" and "C:" qualify, "C:x" does not.
bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2), false)) return false;
  if (s.size() == 2) return true;
  char32_t c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(const std::string& s) { return s == "." || ieq(s, "%2e"); }

bool is_double_dot(const std::string& s) { return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e"); }

void shorten_path(Record& r) {
  // A file path never climbs above its drive, so ".." after "/C:" leaves it in place.
  if (r.scheme == "file" && r.segments.size() == 1 && is_windows_drive_letter(r.segments[0], true)) return;
  if (!r.segments.empty()) r.segments.pop_back();
}

void copy_authority(Record& r, const Url& base) {
  r.username = base.username;
  r.password = base.password;
  r.host_kind = base.host_kind;
  r.host = base.host;
  r.port = base.port;
}

Url finish(Record&& r) {
  Url u;
  u.scheme = std::move(r.scheme);
  u.username = std::move(r.username);
  u.password = std::move(r.password);
  u.host_kind = r.host_kind;
  u.host = std::move(r.host);
  u.port = r.port;
  u.opaque_path = r.opaque;
  if (r.opaque) {
    u.path = std::move(r.opaque_path);
  } else {
    // Each segment brings its own slash, so an empty list gives an empty path and one empty
    // segment gives "/".
    for (const auto& s : r.segments) u.path += "/" + s;
  }
  u.query = std::move(r.query);
  u.fragment = std::move(r.fragment);
  return u;
}

std::u32string preprocess(std::u32string_view in) {
  std::size_t b = 0, e = in.size();
  while (b < e && in[b] <= 0x20) ++b;
  while (e > b && in[e - 1] <= 0x20) --e;
  std::u32string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) {
    if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') out.push_back(in[i]);
  }
  return out;
}

}  // namespace nuvra::url::detail
