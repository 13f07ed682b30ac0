#include "local_files/media_read.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace nuvra::local_files {

namespace {

fw::CommandError read_failed() { return fw::CommandError::make("io", "could not read the file"); }

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Never waits (a FIFO would block until a writer came) and follows no link:
// the path was canonical when it was chosen, so a link met now was swapped
// in since. Kernels without openat2 check the last component only.
int open_for_reading(const std::filesystem::path& path) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
  open_how how{};
  how.flags = flags;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return int(fd);
  return ::open(path.c_str(), flags);
}

}  // namespace

fw::CommandError too_large(std::uint64_t limit) {
  return fw::CommandError::make("too_large", "larger than " + std::to_string(limit) + " bytes");
}

Expected<fw::Bytes, fw::CommandError> read_file_limited(const std::filesystem::path& path, std::uint64_t limit) {
  Fd f{open_for_reading(path)};
  if (f.fd < 0) return make_unexpected(read_failed());
  struct stat st {};
  // Only a regular file has a size to check before reading: a device or a
  // FIFO could give bytes without end.
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return make_unexpected(read_failed());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) return make_unexpected(too_large(limit));
  fw::Bytes out;
  // The known size, plus one byte that tells a file that grew.
  out.resize(std::size_t(size) + 1);
  std::size_t got = 0;
  const std::size_t cap = std::size_t(limit) + 1;
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= cap) break;
      out.resize(std::min<std::size_t>(cap, out.size() * 2 + 4096));
    }
    auto n = ::read(f.fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_unexpected(read_failed());
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  if (got > limit) return make_unexpected(too_large(limit));
  out.resize(got);
  return out;
}

}  // namespace nuvra::local_files
