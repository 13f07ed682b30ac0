/*
 * Swaps a file on disk for new bytes and remembers where the running program lives. The target is
 * inspected first, then a part file is created, written and committed, and the first stage to fail
 * ends the call with a text naming it. The program's path is worked out once and only read
 * afterwards.
 */
#include "platform/linux/self_replace.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/files/part_file.h"

namespace nuvra::platform::linux_gtk {

namespace fs = std::filesystem;

namespace {

// The default argument takes errno at the call, before any string is built, so call this straight
// after the function that failed.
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
  // stat follows a symbolic link, so the type tested below is that of the file the link leads to.
  if (::stat(target.c_str(), &st) != 0) return make_unexpected(sys_error("cannot inspect the program file"));
  if (!S_ISREG(st.st_mode)) return make_unexpected(std::string("the program file is not a regular file"));
  // Private while it is written; the commit gives it the program file's mode.
  auto part = files::create_temp_part_file(target, {.mode = 0600});
  if (!part) return make_unexpected("cannot create the update file: " + part.error());
  auto w = part->write(data);
  if (w) w = part->commit();
  if (w) return {};
  const char* what = "cannot replace the program file";
  // The rename step keeps the general text; a failed flush, for example, reads "cannot flush the
  // update file: " and then the part file's own error.
  switch (part->failed_step()) {
    case files::PartFile::Step::write: what = "cannot write the update file"; break;
    case files::PartFile::Step::flush: what = "cannot flush the update file"; break;
    case files::PartFile::Step::mode: what = "cannot set the update file's mode"; break;
    case files::PartFile::Step::close: what = "cannot close the update file"; break;
    case files::PartFile::Step::none:
    case files::PartFile::Step::rename: break;
  }
  return make_unexpected(std::string(what) + ": " + w.error());
}

}  // namespace nuvra::platform::linux_gtk
