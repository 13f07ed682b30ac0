#include "local_files/free_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files/paths.h"

namespace nuvra::local_files {

namespace {

// Not following links: a dangling link is taken too, so probing moves past
// it instead of losing every exclusive creation on it. Other failures end the
// probing and let the creation report them.
bool taken(const files::OpenFolder& folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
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

Expected<files::ReservedName, std::string> reserve_free_name(const files::OpenFolder& folder, const std::string& name) {
  for (int attempt = 0; attempt < kReserveAttempts; ++attempt) {
    std::string candidate = name;
    for (unsigned long n = 1; taken(folder, candidate); ++n) candidate = numbered_name(name, n);
    auto reserved = create_reserved_name(folder, candidate);
    if (reserved) return std::move(*reserved);
    if (reserved.error() != EEXIST) return make_unexpected(files::system_error_text(reserved.error()));
    // Another writer took it in between: probe again from the start.
  }
  return make_unexpected(std::string("no free file name"));
}

}  // namespace nuvra::local_files
