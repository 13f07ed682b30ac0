#include "platform/linux/self_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/linux/ipc_rules.h"
#include "runtime/fd.h"

namespace nuvra::platform::linux_gtk {

namespace fs = std::filesystem;

namespace {

std::string sys_error(const char* what, int e = errno) { return std::string(what) + ": " + std::strerror(e); }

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
  rt::Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return make_unexpected(sys_error("cannot create the update file"));
  auto fail = [&](const char* what, int e) {
    auto msg = sys_error(what, e);
    fd.reset();
    ::unlink(part.c_str());
    return make_unexpected(msg);
  };
  if (auto w = rt::write_all(fd.get(), data); !w) return fail("cannot write the update file", w.error());
  if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail("cannot set the update file's mode", errno);
  if (::fsync(fd.get()) != 0) return fail("cannot flush the update file", errno);
  if (auto c = fd.close(); !c) return fail("cannot close the update file", c.error());
  if (::rename(part.c_str(), target.c_str()) != 0) {
    auto msg = sys_error("cannot replace the program file");
    ::unlink(part.c_str());
    return make_unexpected(msg);
  }
  if (rt::Fd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
  return {};
}

}  // namespace nuvra::platform::linux_gtk
