#include "local_files/free_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "local_files/paths.h"

namespace nuvra::local_files {

namespace {

// lstat, not stat: a dangling link is taken too, so probing moves past it
// instead of losing every exclusive creation on it. Other failures end the
// probing and let the creation report them.
bool taken(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::string numbered_name(const std::string& name, unsigned long n) {
  std::string stem = name, suffix;
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    suffix = name.substr(dot);
  }
  if (stem.empty()) stem = "nuvra";
  return stem + " (" + std::to_string(n) + ")" + suffix;
}

Expected<fs::path, std::string> reserve_free_target(const fs::path& folder, const std::string& name) {
  for (int attempt = 0; attempt < kReserveAttempts; ++attempt) {
    fs::path candidate = folder / name;
    for (unsigned long n = 1; taken(candidate); ++n) candidate = folder / numbered_name(name, n);
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) return make_unexpected(system_error_text(errno));
    // Another writer took it in between: probe again from the start.
  }
  return make_unexpected(std::string("no free file name"));
}

}  // namespace nuvra::local_files
