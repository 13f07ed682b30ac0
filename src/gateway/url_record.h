// Internal to the url module: the record the parser builds, and the path
// rules it applies (dot segments, Windows drive letters, shortening).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/url.h"

namespace nuvra::url::detail {

// The path is a list of segments until the record becomes a Url.
struct Record {
  std::string scheme, username, password;
  HostKind host_kind = HostKind::None;
  std::string host;
  std::optional<std::uint16_t> port;
  std::vector<std::string> segments;
  bool opaque = false;
  std::string opaque_path;
  std::optional<std::string> query, fragment;

  bool special() const { return is_special_scheme(scheme); }
};

// The segments of a parsed URL's list path.
std::vector<std::string> split_path(const Url& u);
bool is_windows_drive_letter(std::u32string_view s, bool normalized);
bool is_windows_drive_letter(const std::string& s, bool normalized);
bool starts_with_windows_drive_letter(std::u32string_view s);
bool is_single_dot(const std::string& s);
bool is_double_dot(const std::string& s);
void shorten_path(Record& r);
void copy_authority(Record& r, const Url& base);
Url finish(Record&& r);
// Leading and trailing C0 controls and spaces go, tabs and newlines anywhere.
std::u32string preprocess(std::u32string_view in);

}  // namespace nuvra::url::detail
