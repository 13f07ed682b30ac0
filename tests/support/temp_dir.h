// A temporary folder removed with everything in it when the test ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>

namespace nuvra::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "nuvra-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes `data` to `p`, creating parent folders.
void write_file(const std::filesystem::path& p, const std::string& data);
std::string read_file(const std::filesystem::path& p);
// The names in a folder; none when it cannot be read (a wait may look
// before the folder exists or after it is gone).
std::set<std::string> entries(const std::filesystem::path& dir);
inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace nuvra::test
