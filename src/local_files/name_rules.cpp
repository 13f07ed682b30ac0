#include "local_files/name_rules.h"

#include <algorithm>
#include <array>

#include "local_files/sanitize.h"
#include "local_files/utf8.h"

namespace nuvra::local_files {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

constexpr std::array<std::string_view, 19> kAutoSaveTypes = {
    "png", "jpg", "jpeg", "webp", "gif", "avif",                 // images
    "mp4", "mov", "m4v", "webm",                                 // video
    "mp3", "wav", "m4a", "aac", "ogg", "flac", "opus",           // audio
    "glb", "gltf",                                               // 3D models
};

constexpr std::array<std::string_view, 43> kOpenableTypes = {
    "png", "jpg", "jpeg", "webp", "gif", "bmp", "tif", "tiff", "avif", "heic", "heif", "svg", "psd",
    "mp4", "mov", "m4v", "webm", "mkv", "avi",
    "mp3", "wav", "m4a", "aac", "ogg", "oga", "flac", "opus",
    "glb", "gltf", "obj", "fbx", "stl", "ply", "usdz",
    "pdf", "txt", "md", "json", "csv", "srt", "vtt", "zip", "lut",
};

}  // namespace

std::string percent_decode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out.push_back(value[i]);
      continue;
    }
    if (i + 2 >= value.size()) return kFallbackName;
    int hi = hex_value(value[i + 1]);
    int lo = hex_value(value[i + 2]);
    if (hi < 0 || lo < 0) return kFallbackName;
    out.push_back(char(hi << 4 | lo));
    i += 2;
  }
  if (!utf8::is_valid(out)) return kFallbackName;
  return out;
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
  std::string ext = name.substr(dot + 1);
  if (!utf8::is_valid(ext)) return std::nullopt;
  for (char& ch : ext) {
    if (ch >= 'A' && ch <= 'Z') ch = char(ch + 32);
  }
  return ext;
}

bool is_auto_save_type(std::string_view lower_ext) { return contains(kAutoSaveTypes, lower_ext); }
bool is_openable_type(std::string_view lower_ext) { return contains(kOpenableTypes, lower_ext); }

}  // namespace nuvra::local_files
