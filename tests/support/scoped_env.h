// Environment variables set or unset for a scope: when it ends, each one
// touched has again the value it had before (or none).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nuvra::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets every variable of `vars` (trust_test_ca_env(), say).
  explicit ScopedEnv(const std::map<std::string, std::string>& vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);

 private:
  void save(const std::string& name);

  // The value each variable had before its first change here.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// HOME and the XDG data, config and cache folders beneath `home`: a program
// that reads them keeps to that folder.
std::map<std::string, std::string> private_home_env(const std::filesystem::path& home);

}  // namespace nuvra::test
