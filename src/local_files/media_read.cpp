#include "local_files/media_read.h"

#include <fcntl.h>
#include <sys/stat.h>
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

}  // namespace

fw::CommandError too_large(std::uint64_t limit) {
  return fw::CommandError::make("too_large", "larger than " + std::to_string(limit) + " bytes");
}

Expected<fw::Bytes, fw::CommandError> read_file_limited(const std::filesystem::path& path, std::uint64_t limit) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return make_unexpected(read_failed());
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return make_unexpected(read_failed());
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
