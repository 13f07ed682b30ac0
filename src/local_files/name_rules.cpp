/*
 * Decodes percent-encoded names and judges file types by extension, using two fixed lists. Callers
 * take the extension from lowercase_file_extension and pass it to a list check, which compares
 * exactly and so knows lower case only. Each auto-save type is also in the openable list, so a
 * file saved by type can be opened by type.
 */
#include "local_files/name_rules.h"

#include <algorithm>
#include <array>

#include "local_files/sanitize.h"
#include "runtime/text.h"

namespace nuvra::local_files {

namespace {

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The count must match the entries: with too few, the rest would be empty views, and the empty
// extension of "a." would count as a listed type.
constexpr std::array<std::string_view, 19> kAutoSaveTypes = {
    "png", "jpg",  "jpeg", "webp", "gif", "avif",          // images
    "mp4", "mov",  "m4v",  "webm",                         // video
    "mp3", "wav",  "m4a",  "aac",  "ogg", "flac", "opus",  // audio
    "glb", "gltf",                                         // 3D models
};

constexpr std::array<std::string_view, 43> kOpenableTypes = {
    "png", "jpg",  "jpeg", "webp", "gif", "bmp", "tif",  "tiff", "avif", "heic", "heif", "svg", "psd",  // images
    "mp4", "mov",  "m4v",  "webm", "mkv", "avi",                                                        // video
    "mp3", "wav",  "m4a",  "aac",  "ogg", "oga", "flac", "opus",                                        // audio
    "glb", "gltf", "obj",  "fbx",  "stl", "ply", "usdz",                                                // 3D
    "pdf", "txt",  "md",   "json", "csv", "srt", "vtt",  "zip",  "lut",  // documents, data
};

}  // namespace

std::string percent_decode(std::string_view value) {
  auto out = rt::percent_decode_strict(value);
  // UTF-8 is checked after decoding: "%C3" is a well-formed escape but half a character, so it
  // gives the fallback name.
  if (!out || !rt::is_valid_utf8(*out)) return kFallbackName;
  return std::move(*out);
}

std::optional<std::string> lowercase_file_extension(const std::filesystem::path& path) {
  // The last component, as Rust-like path iteration sees it: trailing
  // separators and "." components do not make a component of their own.
  std::string name;
  for (const auto& c : path) {
    if (c.empty() || c == ".") continue;
    name = c.native();
  }
  if (name.empty() || name == ".." || name == "/") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  // In "archive.tar.GZ" the last dot is at 11, so the text from 12 on, "GZ", remains. In "a." the
  // start equals the length, which substr allows, giving an empty view.
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!rt::is_valid_utf8(ext)) return std::nullopt;
  return rt::ascii_lowercase(ext);
}

bool is_auto_save_type(std::string_view lower_ext) { return contains(kAutoSaveTypes, lower_ext); }
bool is_openable_type(std::string_view lower_ext) { return contains(kOpenableTypes, lower_ext); }

}  // namespace nuvra::local_files
