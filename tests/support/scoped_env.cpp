/*
 * Changes environment variables and puts them back on destruction. Both set and unset record the
 * old value before they touch the variable, and the destructor replays those records.
 */
#include "support/scoped_env.h"

#include <cstdlib>

namespace nuvra::test {

ScopedEnv::ScopedEnv(const std::map<std::string, std::string>& vars) {
  for (const auto& [name, value] : vars) set(name, value);
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  save(name);
  ::unsetenv(name.c_str());
  return *this;
}

void ScopedEnv::save(const std::string& name) {
  for (const auto& [saved, value] : saved_) {
    // Only the first change is recorded: HOME going from /a to /b to /c still returns to /a.
    if (saved == name) return;
  }
  const char* now = std::getenv(name.c_str());
  // A variable that was set but empty is stored as an empty string, so it comes back empty and not
  // unset.
  saved_.emplace_back(name, now ? std::optional<std::string>(now) : std::nullopt);
}

std::map<std::string, std::string> private_home_env(const std::filesystem::path& home) {
  return {{"HOME", home.string()},
          {"XDG_DATA_HOME", (home / ".local/share").string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_CACHE_HOME", (home / ".cache").string()}};
}

}  // namespace nuvra::test
