/*
 * Owns descriptors, moves bytes through them until the whole count is done, and opens files so
 * that the checks are made on the very descriptor that is read later. The public read and write
 * calls are thin wrappers over three loops that resume after short counts. Both path-taking forms
 * of open_checked end in the one that takes a folder descriptor: it screens the path's text, opens
 * through openat2 or the plain calls, and then judges the result with fstat. Whether openat2 can
 * be used is remembered in one atomic flag shared by the whole process.
 */
#include "runtime/fd.h"

#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "runtime/fd_testing.h"

namespace nuvra::rt {

namespace fs = std::filesystem;

Fd& Fd::operator=(Fd&& o) noexcept {
  // The other object lets go of its number before the one held here is closed, so the two never
  // own the same descriptor.
  if (this != &o) reset(o.release());
  return *this;
}

int Fd::release() noexcept { return std::exchange(fd_, -1); }

void Fd::reset(int fd) noexcept {
  // Linux frees the descriptor even when close fails, EINTR included: it is
  // never closed twice.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Expected<void, int> Fd::close() {
  // Ownership ends before the system call, so a second close or the destructor finds -1 and does
  // nothing.
  const int fd = release();
  if (fd < 0) return {};
  if (::close(fd) != 0 && errno != EINTR) return make_unexpected(errno);
  return {};
}

// The number moves to the heap and the deleter closes it. An empty Fd gives a non-null pointer to
// -1, which the deleter frees without closing. If the shared_ptr cannot allocate its control
// block, it runs the deleter itself, so the descriptor does not leak.
std::shared_ptr<const int> Fd::share() && {
  return std::shared_ptr<const int>(new int(release()), [](const int* p) {
    if (*p >= 0) ::close(*p);
    delete p;
  });
}

namespace {

// `read(p, n, got)` reads up to `n` bytes to `p`, `got` having come, which lets a positioned read
// work out its offset. A count below the buffer's size means the file ended; on an error the count
// is lost, though earlier bytes are already in `buf`.
template <class Read>
Expected<std::size_t, int> fill(std::span<std::uint8_t> buf, Read&& read) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = retry_on_eintr([&] { return read(buf.data() + got, buf.size() - got, got); });
    if (n < 0) return make_unexpected(errno);
    if (n == 0) break;
    got += std::size_t(n);
  }
  return got;
}

// Grows `out` ahead of the reads and trims it at the end. With limit 9 and expected 3 on a 10-byte
// file, the buffer grows to 4, 8 and then 10 bytes; the tenth byte arrives, exceeds the limit and
// gives EFBIG.
template <class Buffer>
Expected<void, int> read_all_into(int fd, Buffer& out, std::uint64_t limit, std::uint64_t expected) {
  const std::size_t start = out.size();
  // The most this call may hold: the limit and the one byte that tells more.
  const std::uint64_t room = out.max_size() - start;
  // The sum is formed only when the limit is below `room`, so a limit of UINT64_MAX cannot wrap
  // round to 0.
  const std::uint64_t most = limit >= room ? room : limit + 1;
  std::size_t got = start;
  for (;;) {
    if (got == out.size()) {
      const std::uint64_t have = got - start;
      if (have >= most) break;
      // One byte more than expected leaves space for the read that returns 0, so a file of exactly
      // that size ends without a second growth. An expected size of 0 means unknown and starts at
      // 65536.
      const std::uint64_t first = expected == 0 ? 65536 : expected >= most ? most : expected + 1;
      const std::uint64_t grown = have == 0 ? first : have * 2;
      out.resize(start + std::size_t(std::min(most, grown)));
    }
    const ssize_t n = retry_on_eintr([&] { return ::read(fd, out.data() + got, out.size() - got); });
    if (n < 0) {
      // Saved first because resize is free to change errno. What was read before the failure stays
      // in `out`.
      const int e = errno;
      out.resize(got);
      return make_unexpected(e);
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  // Drops the part of the buffer that was never filled. When the limit is passed, `out` still
  // keeps the limit and the one byte more.
  out.resize(got);
  if (got - start > limit) return make_unexpected(EFBIG);
  return {};
}

// `write(p, n, done)` writes some of the `n` bytes at `p`, `done` having gone.
template <class Write>
Expected<void, int> drain(const std::uint8_t* data, std::size_t n, Write&& write) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = retry_on_eintr([&] { return write(data + done, n - done, done); });
    if (w < 0) return make_unexpected(errno);
    // A write that takes nothing would otherwise keep this loop going forever.
    if (w == 0) return make_unexpected(EIO);
    done += std::size_t(w);
  }
  return {};
}

Expected<void, int> write_bytes(int fd, const std::uint8_t* data, std::size_t n) {
  return drain(data, n, [fd](const std::uint8_t* p, std::size_t left, std::size_t) { return ::write(fd, p, left); });
}

}  // namespace

Expected<std::size_t, int> read_full(int fd, std::span<std::uint8_t> buf) {
  return fill(buf, [fd](std::uint8_t* p, std::size_t n, std::size_t) { return ::read(fd, p, n); });
}

Expected<std::size_t, int> pread_full(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) {
  return fill(buf, [fd, offset](std::uint8_t* p, std::size_t n, std::size_t got) {
    // The offset advances with the bytes already read, and the descriptor's own file position
    // stays where it was.
    return ::pread(fd, p, n, off_t(offset + got));
  });
}

Expected<void, int> read_all(int fd, std::string& out, std::uint64_t limit, std::uint64_t expected) {
  return read_all_into(fd, out, limit, expected);
}

Expected<void, int> read_all(int fd, std::vector<std::uint8_t>& out, std::uint64_t limit, std::uint64_t expected) {
  return read_all_into(fd, out, limit, expected);
}

Expected<void, int> write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_bytes(fd, bytes.data(), bytes.size());
}

Expected<void, int> write_all(int fd, std::string_view bytes) {
  return write_bytes(fd, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

Expected<void, int> pwrite_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  return drain(bytes.data(), bytes.size(), [fd, offset](const std::uint8_t* p, std::size_t left, std::size_t done) {
    return ::pwrite(fd, p, left, off_t(offset + done));
  });
}

Expected<Pipe, int> make_pipe(int flags) {
  int ends[2];
  // pipe2 sets close-on-exec as it creates the ends, so a fork and exec on another thread cannot
  // inherit them in between.
  if (::pipe2(ends, flags | O_CLOEXEC) != 0) return make_unexpected(errno);
  return Pipe{Fd(ends[0]), Fd(ends[1])};
}

// ---- the open rule ----------------------------------------------------------

std::string OpenError::text() const {
  switch (kind) {
    case Kind::missing: return "missing";
    case Kind::link: return "a link";
    case Kind::outside: return "outside its folder";
    case Kind::not_regular: return "not a regular file";
    case Kind::too_large: return "too large";
    case Kind::would_wait: return "would wait";
    case Kind::failed: break;
  }
  return std::strerror(error);
}

namespace {

using Kind = OpenError::Kind;

// O_NONBLOCK lets a FIFO without a writer open at once, to be refused by fstat afterwards.
// O_NOCTTY keeps a terminal from becoming the controlling one.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
// O_PATH gives a handle good for lookups beneath the folder, without needing read permission on
// it.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// False once the kernel said it has no openat2, or a test asked for that.
std::atomic<bool> g_openat2{true};

unexpected<OpenError> refused(Kind kind, int error = 0) { return make_unexpected(OpenError{kind, error}); }

// Turns an errno from an open into a refusal. ENOTDIR counts as missing, since in "a.bin/x" a
// plain file stands where a folder should. EAGAIN means a cache miss only if the caller asked for
// a cached lookup; otherwise it is an ordinary failure.
unexpected<OpenError> open_failed(int e, bool cached_only) {
  switch (e) {
    case ENOENT:
    case ENOTDIR: return refused(Kind::missing, e);
    case ELOOP: return refused(Kind::link, e);
    case EXDEV: return refused(Kind::outside, e);
    case ENXIO:  // a socket, or a device without its driver
    case ENODEV: return refused(Kind::not_regular, e);
    case EAGAIN:
      if (cached_only) return refused(Kind::would_wait, e);
      break;
    default: break;
  }
  return refused(Kind::failed, e);
}

// openat2's descriptor or -errno; -ENOSYS where it cannot be used.
long try_openat2(int dir, const char* path, int flags, std::uint64_t resolve) {
  // Relaxed order is enough: the flag guards no other data, and a stale true costs one more failed
  // call.
  if (!g_openat2.load(std::memory_order_relaxed)) return -ENOSYS;
  // Zeroed because the kernel rejects a nonzero mode when no file is being created.
  open_how how{};
  how.flags = std::uint64_t(flags);
  how.resolve = resolve;
  const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
  if (fd >= 0) return fd;
  const int e = errno;
  // Only ENOSYS is remembered. EPERM is reported as ENOSYS for this call alone, and the next open
  // tries openat2 again.
  if (e == ENOSYS) g_openat2.store(false, std::memory_order_relaxed);
  // A filter that refuses system calls it does not know answers EPERM; the
  // plain calls then give the real answer, if any.
  return -(e == EPERM ? ENOSYS : e);
}

// Walks the path one component at a time without following a link: what
// openat2's RESOLVE_NO_SYMLINKS does, for kernels without it.
Expected<Fd, OpenError> walk_without_links(int dir, const fs::path& path, int flags) {
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) {
    // "./sub/b.bin" becomes "sub" and "b.bin". A path with no names left, such as ".", is refused
    // below as missing.
    if (!part.empty() && part != ".") names.push_back(part.string());
  }
  if (names.empty()) return refused(Kind::missing, ENOENT);
  Fd held;
  if (path.is_absolute()) {
    held.reset(::open("/", kFolderFlags));
    if (!held) return open_failed(errno, false);
    dir = held.get();
  }
  // Opens every component but the last as a folder. `dir` borrows the number in `held`, so the old
  // folder is closed only after the next one has been opened through it.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const int next = ::openat(dir, names[i].c_str(), kFolderFlags | O_NOFOLLOW);
    if (next < 0) {
      const int e = errno;
      struct stat st {};
      // With O_DIRECTORY and O_NOFOLLOW a link also fails with ENOTDIR, just as a plain file does.
      // Looking at the entry itself tells "sub-link/b.bin", a link, from "a.bin/x", which is
      // missing.
      if (e == ENOTDIR && ::fstatat(dir, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return refused(Kind::link, ELOOP);
      }
      return open_failed(e, false);
    }
    held.reset(next);
    dir = next;
  }
  const int fd = ::openat(dir, names.back().c_str(), flags | O_NOFOLLOW);
  if (fd < 0) return open_failed(errno, false);
  return Fd(fd);
}

Expected<Fd, OpenError> open_path(int dir, const fs::path& path, const OpenRule& rule) {
  const bool refuse = rule.links == Links::refuse;
  const int flags = kReadFlags | (refuse ? O_NOFOLLOW : 0);
  std::uint64_t resolve = rule.cached_only ? RESOLVE_CACHED : 0;
  // RESOLVE_BENEATH rejects absolute paths outright, so those get only the ban on links.
  if (refuse) resolve |= RESOLVE_NO_SYMLINKS | (path.is_absolute() ? 0 : RESOLVE_BENEATH);
  if (resolve != 0) {
    const long fd = try_openat2(dir, path.c_str(), flags, resolve);
    if (fd >= 0) return Fd(int(fd));
    // A cached-only open must stop here, because the plain calls below might wait on a disk.
    // Without that rule, ENOSYS alone falls through to them.
    const int e = int(-fd);
    // A kernel older than RESOLVE_CACHED refuses the flag.
    if (rule.cached_only && (e == ENOSYS || e == EINVAL || e == E2BIG)) return refused(Kind::would_wait, e);
    if (e != ENOSYS) return open_failed(e, rule.cached_only);
  }
  if (refuse) return walk_without_links(dir, path, flags);
  // Reached only when links are followed and no cached lookup was asked for, the one case with no
  // resolve flags.
  const int fd = ::openat(dir, path.c_str(), flags);
  if (fd < 0) return open_failed(errno, false);
  return Fd(fd);
}

// A path that stays where it is put: no "..", and absolute only beneath "/".
bool stays_beneath(int folder, const fs::path& path) {
  // openat ignores its folder when the path is absolute, so such a path would escape. AT_FDCWD
  // sets no folder to stay in and is let through.
  if (path.is_absolute() && folder != AT_FDCWD) return false;
  // Judged on the text alone: "sub/../a.bin" is refused although it would end inside the folder.
  return std::none_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

}  // namespace

Expected<CheckedFile, OpenError> open_checked(int folder, const fs::path& path, const OpenRule& rule) {
  if (path.empty()) return refused(Kind::missing, ENOENT);
  if (!stays_beneath(folder, path)) return refused(Kind::outside);
  auto fd = open_path(folder, path, rule);
  if (!fd) return make_unexpected(fd.error());
  struct stat st {};
  // Asks the descriptor, not the path, so replacing the name after the open cannot change what is
  // judged.
  if (::fstat(fd->get(), &st) != 0) return refused(Kind::failed, errno);
  if (!S_ISREG(st.st_mode)) return refused(Kind::not_regular);
  const auto size = std::uint64_t(st.st_size);
  // A file of exactly the limit passes: 7 bytes fit a limit of 7 and not one of 6.
  if (size > rule.max_size) return refused(Kind::too_large);
  return CheckedFile{std::move(*fd), size};
}

Expected<CheckedFile, OpenError> open_checked(const fs::path& folder, const fs::path& path, const OpenRule& rule) {
  // -1 is a folder number other than AT_FDCWD, so absolute paths are refused before the folder is
  // touched.
  if (!stays_beneath(-1, path)) return refused(Kind::outside);
  Fd dir;
  if (rule.cached_only) {
    // The folder's own lookup must not wait either. No link flag is given, so links on the way to
    // it are followed.
    const long fd = try_openat2(AT_FDCWD, folder.c_str(), kFolderFlags, RESOLVE_CACHED);
    if (fd < 0) {
      const int e = int(-fd);
      if (e == ENOSYS || e == EINVAL || e == E2BIG) return refused(Kind::would_wait, e);
      return open_failed(e, true);
    }
    dir.reset(int(fd));
  } else {
    dir.reset(::open(folder.c_str(), kFolderFlags));
    if (!dir) return open_failed(errno, false);
  }
  // `dir` closes on return; the opened file has its own descriptor and does not need it.
  return open_checked(dir.get(), path, rule);
}

Expected<CheckedFile, OpenError> open_checked(const fs::path& path, const OpenRule& rule) {
  return open_checked(AT_FDCWD, path, rule);
}

Expected<std::string, OpenError> read_checked(CheckedFile& file, const OpenRule& rule) {
  std::string out;
  // The limit is applied again since the file may have grown after the open; the size seen then
  // only sets the first allocation. Reading starts at the current file position.
  if (auto r = read_all(file.fd.get(), out, rule.max_size, file.size); !r) {
    return refused(r.error() == EFBIG ? Kind::too_large : Kind::failed, r.error());
  }
  return out;
}

Expected<std::string, OpenError> read_checked(const fs::path& path, const OpenRule& rule) {
  auto file = open_checked(path, rule);
  if (!file) return make_unexpected(file.error());
  return read_checked(*file, rule);
}

Expected<std::string, OpenError> read_checked(const fs::path& folder, const fs::path& path, const OpenRule& rule) {
  auto file = open_checked(folder, path, rule);
  if (!file) return make_unexpected(file.error());
  return read_checked(*file, rule);
}

std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlim_t want = limit.rlim_max;
    if (want == RLIM_INFINITY) want = 1 << 20;  // the kernel's usual ceiling (fs.nr_open)
    rlimit raised{want, limit.rlim_max};
    // If raising fails, `limit` keeps the old values and the old soft limit is returned. A soft
    // limit of 1,024 under a hard one of 4,096 gives 4,096 on success; 0 means the limits could
    // not be read.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

// Turning it on also clears a remembered ENOSYS, so the next open asks the kernel again.
void use_openat2_for_tests(bool on) { g_openat2.store(on, std::memory_order_relaxed); }

}  // namespace nuvra::rt
