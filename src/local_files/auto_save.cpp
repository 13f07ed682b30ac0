#include "local_files/auto_save.h"

#include <system_error>

#include "local_files/free_name.h"
#include "local_files/name_rules.h"
#include "local_files/sanitize.h"

namespace nuvra::local_files {

namespace {

fw::CommandError refused_folder() { return fw::CommandError::make("dir_refused", kFolderRefused); }
fw::CommandError unprepared() { return fw::CommandError::make("io", kFolderUnprepared); }

}  // namespace

Expected<fs::path, fw::CommandError> reserve_auto_save_target(const std::string& dir, const std::string& file_name,
                                                              const LaunchFolders& launch) {
  const std::string name = sanitize_file_name(file_name);
  auto ext = lowercase_file_extension(name);
  if (!ext || !is_auto_save_type(*ext)) {
    return make_unexpected(fw::CommandError::make("type_refused", kAutoSaveTypeRefused));
  }
  // A NUL would cut the folder short at the system call, past the tests.
  if (dir.find('\0') != std::string::npos) return make_unexpected(unprepared());

  const fs::path folder = normalize_lexically(dir);
  if (is_refused_folder(folder, launch)) return make_unexpected(refused_folder());
  // Through its links, before anything is created.
  if (auto c = canonical_with_missing_tail(folder); c && is_refused_folder(*c, launch)) {
    return make_unexpected(refused_folder());
  }
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder, ec)) return make_unexpected(unprepared());
  }
  auto target = reserve_free_target(folder, name);
  if (!target) return make_unexpected(unprepared());
  return *target;
}

}  // namespace nuvra::local_files
