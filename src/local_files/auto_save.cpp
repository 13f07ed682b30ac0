#include "local_files/auto_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <system_error>
#include <vector>

#include "local_files/auto_save_testing.h"
#include "local_files/free_name.h"
#include "local_files/name_rules.h"
#include "local_files/sanitize.h"

namespace nuvra::local_files {

namespace fs = std::filesystem;

namespace {

fw::CommandError refused_folder() { return fw::CommandError::make("dir_refused", kFolderRefused); }
fw::CommandError unprepared() { return fw::CommandError::make("io", kFolderUnprepared); }

std::function<void()>& test_hook() {
  static std::function<void()> hook;
  return hook;
}

// Where the descriptor really is, against the rules; a folder whose place
// cannot be told is not used.
Expected<void, fw::CommandError> allowed_where_open(const files::OpenFolder& f, const LaunchFolders& launch) {
  auto real = f.real_path();
  if (!real) return make_unexpected(unprepared());
  if (is_refused_folder(*real, launch)) return make_unexpected(refused_folder());
  return {};
}

// Opens the nearest existing part of `folder`, tests it where it really is,
// then creates and opens each missing component inside the one before it
// (never through a link), testing each.
Expected<files::OpenFolder, fw::CommandError> open_tested_folder(const fs::path& folder, const LaunchFolders& launch) {
  fs::path existing = folder;
  std::vector<std::string> missing;
  files::OpenFolder at;
  for (;;) {
    auto opened = files::OpenFolder::open(existing);
    if (opened) {
      at = std::move(*opened);
      break;
    }
    auto name = existing.filename();
    if (opened.error() != ENOENT || name.empty() || name == "." || name == "..") {
      return make_unexpected(unprepared());
    }
    missing.push_back(name.native());
    existing = existing.parent_path();
  }
  if (auto ok = allowed_where_open(at, launch); !ok) return make_unexpected(ok.error());
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdirat(at.fd(), it->c_str(), 0777) != 0 && errno != EEXIST) return make_unexpected(unprepared());
    auto child = files::OpenFolder::open_child(at, *it);
    if (!child) return make_unexpected(unprepared());
    at = std::move(*child);
    if (auto ok = allowed_where_open(at, launch); !ok) return make_unexpected(ok.error());
  }
  return at;
}

}  // namespace

void set_auto_save_hook_for_tests(std::function<void()> hook) { test_hook() = std::move(hook); }

Expected<AutoSaveTarget, fw::CommandError> reserve_auto_save_target(const std::string& dir,
                                                                    const std::string& file_name,
                                                                    const LaunchFolders& launch) {
  const std::string name = sanitize_file_name(file_name);
  auto ext = lowercase_file_extension(name);
  if (!ext || !is_auto_save_type(*ext)) {
    return make_unexpected(fw::CommandError::make("type_refused", kAutoSaveTypeRefused));
  }
  // A NUL would cut the folder short at the system call, past the tests.
  if (dir.find('\0') != std::string::npos) return make_unexpected(unprepared());
  // A relative folder would depend on where the program was started.
  if (dir.empty() || dir.front() != '/') return make_unexpected(refused_folder());

  const fs::path folder = normalize_lexically(dir);
  if (is_refused_folder(folder, launch)) return make_unexpected(refused_folder());
  // Through its links, before anything is created.
  if (auto c = canonical_with_missing_tail(folder); c && is_refused_folder(*c, launch)) {
    return make_unexpected(refused_folder());
  }
  if (test_hook()) test_hook()();
  auto opened = open_tested_folder(folder, launch);
  if (!opened) return make_unexpected(opened.error());
  auto reserved = reserve_free_name(*opened, name);
  if (!reserved) return make_unexpected(unprepared());
  std::string reserved_name = reserved->name();
  return AutoSaveTarget{std::move(*opened), reserved_name, folder / reserved_name, std::move(*reserved)};
}

Expected<void, fw::CommandError> confirm_auto_save_target(const AutoSaveTarget& target, const LaunchFolders& launch) {
  const fs::path folder = target.path.parent_path();
  struct stat by_path {
  }, held{};
  bool same = ::stat(folder.empty() ? "." : folder.c_str(), &by_path) == 0 && ::fstat(target.folder.fd(), &held) == 0 &&
              by_path.st_dev == held.st_dev && by_path.st_ino == held.st_ino;
  if (same) return {};
  // The folder was moved or swapped meanwhile. The file stays where it was
  // written unless the path now leads into a refused folder: then the answer
  // would name a file in that folder, so it goes.
  auto c = canonical_with_missing_tail(folder);
  if (c && !is_refused_folder(*c, launch) && !is_refused_folder(folder, launch)) return {};
  ::unlinkat(target.folder.fd(), target.name.c_str(), 0);
  return make_unexpected(refused_folder());
}

}  // namespace nuvra::local_files
