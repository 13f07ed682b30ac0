#include "base/url/url_record.h"

#include <cstring>

#include "base/url/url_encoding.h"
#include "runtime/text.h"

namespace nuvra::url::detail {

bool is_windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2), false)) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || rt::ascii_iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || rt::ascii_iequals(s, ".%2e") || rt::ascii_iequals(s, "%2e.") || rt::ascii_iequals(s, "%2e%2e");
}

std::string_view first_segment(std::string_view path) {
  if (path.empty()) return path;
  const auto slash = path.find('/', 1);
  return path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
}

void shorten_path(std::string& path, bool file_scheme) {
  if (file_scheme && path.size() == 3 && is_windows_drive_letter(std::string_view(path).substr(1), true)) return;
  const auto slash = path.rfind('/');
  path.resize(slash == std::string::npos ? 0 : slash);
}

void copy_authority(Url& u, const Url& base) {
  u.username = base.username;
  u.password = base.password;
  u.host_kind = base.host_kind;
  u.host = base.host;
  u.port = base.port;
}

std::string_view preprocess(std::string_view in, std::string& storage) {
  std::size_t b = 0, e = in.size();
  while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
  in = in.substr(b, e - b);
  std::size_t first = 0;
  while (first < in.size() && in[first] != '\t' && in[first] != '\n' && in[first] != '\r') ++first;
  if (first == in.size()) return in;
  storage.reserve(in.size());
  storage.assign(in.data(), first);
  for (std::size_t i = first; i < in.size(); ++i) {
    if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') storage.push_back(in[i]);
  }
  return storage;
}

}  // namespace nuvra::url::detail
