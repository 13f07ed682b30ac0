#include "platform/linux/self_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/linux/ipc_rules.h"

namespace nuvra::platform::linux_gtk {

namespace fs = std::filesystem;

namespace {

std::string sys_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

fs::path resolve_own_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

// Resolved during static initialisation, before anything can replace it.
const fs::path kOwnExecutable = resolve_own_executable();

}  // namespace

const fs::path& own_executable() { return kOwnExecutable; }

Expected<void, std::string> replace_file_atomically(const fs::path& target, std::span<const std::uint8_t> data) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return make_unexpected(sys_error("cannot inspect the program file"));
  if (!S_ISREG(st.st_mode)) return make_unexpected(std::string("the program file is not a regular file"));
  fs::path part = target.parent_path() / ("." + target.filename().string() + "." + random_hex(16) + ".nuvra-part");
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return make_unexpected(sys_error("cannot create the update file"));
  auto fail = [&](const char* what) {
    auto msg = sys_error(what);
    ::close(fd);
    ::unlink(part.c_str());
    return make_unexpected(msg);
  };
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write the update file");
    }
    done += std::size_t(n);
  }
  if (::fchmod(fd, st.st_mode & 07777) != 0) return fail("cannot set the update file's mode");
  if (::fsync(fd) != 0) return fail("cannot flush the update file");
  if (::close(fd) != 0) {
    auto msg = sys_error("cannot close the update file");
    ::unlink(part.c_str());
    return make_unexpected(msg);
  }
  if (::rename(part.c_str(), target.c_str()) != 0) {
    auto msg = sys_error("cannot replace the program file");
    ::unlink(part.c_str());
    return make_unexpected(msg);
  }
  if (int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace nuvra::platform::linux_gtk
