// The chosen-file registry as the rest of the program feeds and asks it:
// loading the record at start-up, registering chosen paths (drops, command
// line, second launch, pickers, the watched folder, finished exports),
// remembering files the program has written, the gate of reads and uploads
// (`ensure_path_chosen`) and storing the record.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/paths.h"
#include "framework/command_error.h"
#include "framework/state_store.h"
#include "local_files/record.h"
#include "local_files/state.h"
#include "runtime/expected.h"

namespace nuvra::local_files {

inline constexpr const char* kNotRegistered = "that file was not chosen in this session";

// Builds LocalFiles from the record in `data_folder` (absent: no home, so
// nothing is persisted). A missing, unreadable or invalid record gives empty
// lists; entries that no longer resolve are dropped. Never writes the record.
std::shared_ptr<LocalFiles> load_local_files(const Expected<std::filesystem::path, std::string>& data_folder);

// Canonicalises each path and makes it the newest of those chosen in this
// run; skips what cannot be resolved, and beyond 4096 pushes out the least
// recently chosen. Never fails; does nothing when LocalFiles is missing or
// its lock is marked.
void register_chosen_paths(fw::StateStore& states, const std::vector<std::string>& paths);
void register_chosen_paths(LocalFiles& files, const std::vector<std::string>& paths);

// Puts a just-written file first in the written-files list (at most 1024, no
// duplicates) and saves the record. Never fails its caller.
void remember_written_file(fw::StateStore& states, const std::filesystem::path& path);
void remember_written_file(LocalFiles& files, const std::filesystem::path& path);

// Puts a picked folder first in the roots (at most 64, no duplicates) and
// saves the record; a folder that does not resolve changes nothing.
void remember_root(LocalFiles& files, const std::filesystem::path& folder);

// For the locked record: the canonical path when it was chosen in this run;
// otherwise not_registered (relative, empty and unresolvable paths too).
Expected<std::filesystem::path, fw::CommandError> ensure_path_chosen(const LocalFilesRecord& rec,
                                                                     std::string_view path);

// Writes "native-paths.json" through a part file (nothing when the record
// has no store path). The error is for tests; callers ignore it, and a failed
// save leaves the previous record in place.
Expected<void, std::string> store_record(const LocalFilesRecord& rec);

}  // namespace nuvra::local_files
