/*
 * Finds an upload's content type from its file name by a binary search in a constant table.
 * content_type_for_name cuts out the extension and turns every failure into the octet-stream
 * default, while mime_type_for_extension reports an unknown extension as none. The search is only
 * right while the table is sorted, which is checked at compile time.
 */
#include "media_upload/mime_types.h"

#include <algorithm>
#include <array>
#include <utility>

#include "runtime/text.h"

namespace nuvra::media_upload {

namespace {

// Sorted by extension (lower case) for a binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 60> kTable{{
    {"3g2", "video/3gpp2"},
    {"3gp", "video/3gpp"},
    {"aac", "audio/aac"},
    {"aif", "audio/aiff"},
    {"aifc", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"apng", "image/apng"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"caf", "audio/x-caf"},
    {"csv", "text/csv"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"glb", "model/gltf-binary"},
    {"gltf", "model/gltf+json"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"ico", "image/x-icon"},
    {"jfif", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"json", "application/json"},
    {"m2ts", "video/mp2t"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mts", "video/mp2t"},
    {"mxf", "application/mxf"},
    {"obj", "model/obj"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"srt", "application/x-subrip"},
    {"stl", "model/stl"},
    {"svg", "image/svg+xml"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"txt", "text/plain"},
    {"usdz", "model/vnd.usdz+zip"},
    {"vtt", "text/vtt"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "video/x-ms-wmv"},
    {"zip", "application/zip"},
}};

// The strict comparison rejects duplicates as well as a wrong order. It also catches a table with
// fewer rows than its declared size: the unfilled entries at the end have empty keys, which sort
// before "zip". More rows than declared do not compile, so adding a row means raising the size
// too.
constexpr bool table_sorted() {
  for (std::size_t i = 1; i < kTable.size(); ++i) {
    if (!(kTable[i - 1].first < kTable[i].first)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> mime_type_for_extension(std::string_view extension) {
  static_assert(table_sorted(), "the MIME table must be sorted by extension");
  // The longest key has four characters, so the limit of 8 refuses no known extension and keeps
  // long ones from being copied and searched.
  if (extension.empty() || extension.size() > 8) return std::nullopt;
  const std::string lower = rt::ascii_lowercase(extension);
  auto it = std::lower_bound(kTable.begin(), kTable.end(), std::string_view(lower),
                             [](const auto& entry, std::string_view key) { return entry.first < key; });
  // lower_bound gives the first key not less than the one sought, which need not be equal: "jpf"
  // lands on "jpg" and must be refused here.
  if (it == kTable.end() || it->first != lower) return std::nullopt;
  // The view points at a string literal in the table, so it stays valid after the local lower-case
  // copy is gone.
  return it->second;
}

std::string content_type_for_name(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  // A leading dot marks a hidden file and not an extension, so ".png" gets the default while
  // "a.b.PNG" is looked up as "PNG". A name ending in a dot gives an empty extension, which the
  // lookup refuses.
  if (dot == std::string_view::npos || dot == 0) return kOctetStream;
  auto ext = file_name.substr(dot + 1);
  if (!rt::is_valid_utf8(ext)) return kOctetStream;
  auto type = mime_type_for_extension(ext);
  return type ? std::string(*type) : std::string(kOctetStream);
}

}  // namespace nuvra::media_upload
