// Descriptors and the one way to open a file the program did not just create.
//
// `Fd` owns one descriptor and closes it once. `read_all`, `read_full`,
// `pread_full`, `write_all` and `pwrite_all` retry interrupted calls and
// carry on after short counts; `retry_on_eintr` is that rule for any other
// call.
//
// `open_checked` opens a file for reading so that what is used is what was
// checked: beneath the folder it must lie in, never waiting (a FIFO would
// block the open until a writer came), through no link where a link must not
// be followed, and then judged on the descriptor itself: a regular file
// within its size limit. Only that descriptor is used afterwards.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/expected.h"

namespace nuvra::rt {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // The descriptor, no longer owned.
  int release() noexcept;
  void reset(int fd = -1) noexcept;
  // Closes now and says whether the system reported an error (a write that
  // failed late shows only here); the descriptor is gone either way.
  Expected<void, int> close();
  // For holders that share it: closed when the last one lets go.
  std::shared_ptr<const int> share() &&;

 private:
  int fd_ = -1;
};

// Reads until `buf` is full or the file ends: the count read, or the errno.
Expected<std::size_t, int> read_full(int fd, std::span<std::uint8_t> buf);
Expected<std::size_t, int> pread_full(int fd, std::span<std::uint8_t> buf, std::uint64_t offset);
// Appends the rest of the file to `out`: at most `limit` bytes, EFBIG when
// there is more (one byte past the limit is read to know). `expected` sizes
// the first allocation, so a file of that size is read in one.
Expected<void, int> read_all(int fd, std::string& out, std::uint64_t limit, std::uint64_t expected = 0);
Expected<void, int> read_all(int fd, std::vector<std::uint8_t>& out, std::uint64_t limit, std::uint64_t expected = 0);
// Writes all of `bytes`; a write that makes no progress is EIO.
Expected<void, int> write_all(int fd, std::span<const std::uint8_t> bytes);
Expected<void, int> write_all(int fd, std::string_view bytes);
Expected<void, int> pwrite_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);

// Calls `call` (a system call's wrapper: -1 and errno on failure) again for
// as long as a signal interrupts it, and gives its last result.
template <class Call>
auto retry_on_eintr(Call&& call) {
  for (;;) {
    auto r = call();
    if (r >= 0 || errno != EINTR) return r;
  }
}

struct Pipe {
  Fd read, write;
};
// pipe2 with `flags` (O_CLOEXEC always added): both ends, or the errno.
Expected<Pipe, int> make_pipe(int flags = 0);

// Raises the soft limit on open descriptors to the hard one (a desktop
// session often starts programs at 1,024, which a few hundred open streams
// use up); call first thing in main. Returns the soft limit now in force.
std::uint64_t raise_open_file_limit();

// ---- the open rule ----------------------------------------------------------

enum class Links {
  refuse,  // no component of the path may be a link: the program's own files, canonical paths
  follow,  // links are followed wherever they lead: files the user named or linked there
};

struct OpenRule {
  std::uint64_t max_size = UINT64_MAX;  // a larger file is refused
  Links links = Links::refuse;
  // Only when every component is in the kernel's caches, so that the open
  // waits on no disk (would_wait otherwise, and where the kernel cannot).
  bool cached_only = false;
};

struct OpenError {
  enum class Kind { missing, link, outside, not_regular, too_large, would_wait, failed };
  Kind kind = Kind::failed;
  int error = 0;  // the errno behind `failed`
  // "missing", "a link", "outside its folder", "not a regular file", "too
  // large", "would wait", or the system's text.
  std::string text() const;
  bool operator==(const OpenError&) const = default;
};

struct CheckedFile {
  Fd fd;
  std::uint64_t size = 0;  // when it was opened
};

// `path`, relative, beneath the folder held open as `folder` (AT_FDCWD: the
// working folder). A path that climbs out ("..") is `outside`; so is an
// absolute one, except with AT_FDCWD, where it is taken beneath "/".
Expected<CheckedFile, OpenError> open_checked(int folder, const std::filesystem::path& path, const OpenRule& rule);
// The same beneath the folder named by `folder`. The folder itself is the
// program's chosen place and is reached through links (a cache folder may be
// one); only what lies below it is held to the rule.
Expected<CheckedFile, OpenError> open_checked(const std::filesystem::path& folder, const std::filesystem::path& path,
                                              const OpenRule& rule);
// A path as it stands: an absolute one beneath "/", a relative one beneath
// the working folder (open_checked(AT_FDCWD, …)).
Expected<CheckedFile, OpenError> open_checked(const std::filesystem::path& path, const OpenRule& rule);

// open_checked, then the whole file; one that grew past the limit while it
// was read is too large, a failed read `failed`.
Expected<std::string, OpenError> read_checked(const std::filesystem::path& path, const OpenRule& rule);
Expected<std::string, OpenError> read_checked(const std::filesystem::path& folder, const std::filesystem::path& path,
                                              const OpenRule& rule);
// The rest of a checked file the same way.
Expected<std::string, OpenError> read_checked(CheckedFile& file, const OpenRule& rule);

}  // namespace nuvra::rt
