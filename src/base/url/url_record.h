// Internal to the url module: the input's preprocessing, and the path rules
// the parser applies (dot segments, Windows drive letters, shortening) to a
// list path kept serialised ("" or "/a/b", one "/" before each segment).
#pragma once

#ifndef NUVRA_BUILDING_URL
#error "base/url/url_record.h is private to nuvra_url"
#endif

#include <string>
#include <string_view>

#include "base/url/url.h"

namespace nuvra::url::detail {

bool is_windows_drive_letter(std::string_view s, bool normalized);
bool starts_with_windows_drive_letter(std::string_view s);
bool is_single_dot(std::string_view s);
bool is_double_dot(std::string_view s);
// The first segment of a serialised list path.
std::string_view first_segment(std::string_view path);
void shorten_path(std::string& path, bool file_scheme);
void copy_authority(Url& u, const Url& base);
// Leading and trailing C0 controls and spaces go, tabs and newlines
// anywhere; answers `in` itself when nothing else goes, else a view of
// `storage`.
std::string_view preprocess(std::string_view in, std::string& storage);

}  // namespace nuvra::url::detail
