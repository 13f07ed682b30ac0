// XDG base folders, as every Linux backend resolves them: the variable when it
// holds an absolute path, else the standard place under HOME.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/expected.h"

namespace nuvra::platform::xdg {

inline Expected<std::filesystem::path, std::string> home() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return make_unexpected(std::string("no home directory"));
  return std::filesystem::path(h);
}

inline Expected<std::filesystem::path, std::string> base(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && *v == '/') return std::filesystem::path(v);
  auto h = home();
  if (!h) return h;
  return *h / fallback;
}

inline Expected<std::filesystem::path, std::string> data() { return base("XDG_DATA_HOME", ".local/share"); }
inline Expected<std::filesystem::path, std::string> config() { return base("XDG_CONFIG_HOME", ".config"); }
inline Expected<std::filesystem::path, std::string> cache() { return base("XDG_CACHE_HOME", ".cache"); }

}  // namespace nuvra::platform::xdg
