#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "framework/app.h"
#include "native_media/commands.h"
#include "native_media/service.h"
#include "runtime/runtime.h"

namespace nuvra::native_media {

namespace {

// The whole file in one buffer of its own size: the answer is the only copy.
std::optional<fw::Bytes> read_peaks_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  fw::Bytes b(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = ::read(fd, b.data() + done, b.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // cut short while it was read
    done += static_cast<std::size_t>(n);
  }
  return b;
}

}  // namespace

void native_media_peaks(fw::CommandCall& call) {
  const std::string key = call.text("key");
  if (!is_media_key(key)) return call.reject(fw::CommandError::make("invalid_key", "not a media key"));
  auto service = native_media_state(call.app());
  if (!service) return call.reject(service.error());
  std::optional<fw::Bytes> bytes;
  try {
    bytes = rt::Runtime::instance().run_blocking(
        [path = peaks_path((*service)->root, key)] { return read_peaks_file(path); });
  } catch (...) {
  }
  if (!bytes) return call.reject(fw::CommandError::make("not_found", "no peaks for this media"));
  call.resolve_bytes(std::move(*bytes));
}

}  // namespace nuvra::native_media
