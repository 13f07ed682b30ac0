/*
 * Replaces a path with something other than the expected regular file, and frees a reader left
 * waiting on a FIFO. Whatever stands at the path is removed first, since creating the replacement
 * needs a free name.
 */
#include "support/swapped_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace nuvra::test {

namespace fs = std::filesystem;

std::string swap_name(Swap how) {
  switch (how) {
    case Swap::link_out: return "a link out";
    case Swap::fifo: return "a FIFO";
    case Swap::dev_zero: return "a link to /dev/zero";
    case Swap::folder: return "a folder";
  }
  return "?";
}

void swap_file(const fs::path& p, Swap how, const fs::path& outside) {
  std::error_code ec;
  // The link itself is judged, so a link to a folder is unlinked and its target stays untouched.
  if (fs::is_directory(fs::symlink_status(p, ec))) {
    fs::remove(p, ec);
  } else {
    ::unlink(p.c_str());
  }
  fs::create_directories(p.parent_path(), ec);
  switch (how) {
    case Swap::link_out: fs::create_symlink(outside, p); return;
    case Swap::fifo:
      if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + p.string());
      return;
    case Swap::dev_zero: fs::create_symlink("/dev/zero", p); return;
    case Swap::folder: fs::create_directory(p); return;
  }
}

void release_fifo(const fs::path& p) {
  // A writer that opens without waiting succeeds only while a reader is there.
  const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // Opening lets a waiting reader go on; closing without a write then gives it end of file.
  if (fd >= 0) ::close(fd);
}

}  // namespace nuvra::test
