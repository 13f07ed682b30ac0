#include "platform/linux/media_body.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "runtime/fd.h"

namespace nuvra::platform::linux_gtk {

namespace {

std::uint64_t page_size() {
  static const std::uint64_t size = std::uint64_t(::sysconf(_SC_PAGESIZE));
  return size;
}

// cachestat(2) (Linux 6.5); Debian 12's headers predate it.
struct CachestatRange {
  std::uint64_t off, len;
};
struct Cachestat {
  std::uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
};
constexpr long kSysCachestat = 451;
std::atomic<bool> no_cachestat{false};

// Older kernels: a mapping of the range that is never read, asked with mincore.
bool cached_by_mincore(int fd, std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t from = offset - offset % page_size();
  const std::size_t size = std::size_t(offset - from + length);
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, off_t(from));
  if (base == MAP_FAILED) return false;
  std::vector<unsigned char> vec((size + page_size() - 1) / page_size());
  const bool all = ::mincore(base, size, vec.data()) == 0 &&
                   std::all_of(vec.begin(), vec.end(), [](unsigned char v) { return (v & 1) != 0; });
  ::munmap(base, size);
  return all;
}

}  // namespace

bool file_range_cached(int fd, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return true;
  if (!no_cachestat.load(std::memory_order_relaxed)) {
    CachestatRange range{offset, length};
    Cachestat cs{};
    if (::syscall(kSysCachestat, fd, &range, &cs, 0) == 0) {
      const std::uint64_t pages = (offset + length - 1) / page_size() - offset / page_size() + 1;
      return cs.nr_cache >= pages;
    }
    if (errno != ENOSYS) return false;
    no_cachestat.store(true, std::memory_order_relaxed);
  }
  return cached_by_mincore(fd, offset, length);
}

bool read_in_file_range(int fd, std::uint64_t offset, std::uint64_t length) {
  std::vector<std::uint8_t> buf(std::size_t(std::min<std::uint64_t>(length, 256 * 1024)));
  while (length > 0) {
    const std::size_t want = std::size_t(std::min<std::uint64_t>(length, buf.size()));
    const ssize_t n = rt::retry_on_eintr([&] { return ::pread(fd, buf.data(), want, off_t(offset)); });
    if (n <= 0) return false;
    offset += std::uint64_t(n);
    length -= std::uint64_t(n);
  }
  return true;
}

ssize_t send_file_range(int socket, int fd, off_t* offset, std::size_t count) {
  struct sigaction now {};
  if (::sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) {
    return ::sendfile(socket, fd, offset, count);
  }
  // Held back on this thread and taken after the send, whatever it returned:
  // a send cut short by a closing peer returns the part it sent and has
  // raised the signal all the same. One already waiting before the send is
  // not this send's, and is left where it is.
  sigset_t pipe, old, pending;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  sigpending(&pending);
  const bool waiting_before = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::sendfile(socket, fd, offset, count);
  const int saved = errno;
  if (!waiting_before) {
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{0, 0};
      sigtimedwait(&pipe, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

}  // namespace nuvra::platform::linux_gtk
