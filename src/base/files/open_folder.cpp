/*
 * Wraps folder descriptors in OpenFolder values whose copies share one descriptor, and asks the
 * kernel through /proc where such a folder is now. Errors come back as errno numbers.
 */
#include "base/files/open_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/fd.h"

namespace nuvra::files {

namespace fs = std::filesystem;

OpenFolder::OpenFolder(int fd, fs::path path) : fd_(rt::Fd(fd).share()), path_(std::move(path)) {}

Expected<OpenFolder, int> OpenFolder::open(const fs::path& dir) {
  // c_str() ends at the first NUL, so the system call would open a shorter path than the one asked
  // for.
  if (dir.native().find('\0') != std::string::npos) return make_unexpected(EINVAL);
  const char* at = dir.empty() ? "." : dir.c_str();
  int fd = ::open(at, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return make_unexpected(errno);
  return OpenFolder(fd, dir);
}

Expected<OpenFolder, int> OpenFolder::open_child(const OpenFolder& parent, const std::string& name) {
  int fd = ::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return make_unexpected(errno);
  return OpenFolder(fd, parent.path() / name);
}

std::optional<fs::path> OpenFolder::real_path() const {
  if (!valid()) return std::nullopt;
  std::string link = "/proc/self/fd/" + std::to_string(*fd_);
  std::string buf(4096, '\0');
  for (;;) {
    auto n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long result without an error, so a full buffer may hold only part of the
    // path; the loop doubles 4096 to 8192 and reads again until space is left over.
    if (std::size_t(n) < buf.size()) {
      buf.resize(std::size_t(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  if (buf.empty() || buf[0] != '/') return std::nullopt;
  // A removed folder reads "/old/path (deleted)"; nothing can be told then.
  struct stat st {};
  if (::fstat(*fd_, &st) != 0 || st.st_nlink == 0) return std::nullopt;
  return fs::path(buf);
}

}  // namespace nuvra::files
