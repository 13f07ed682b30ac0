// The chosen-file registry as the rest of the program feeds it: loading the
// record at start-up, registering chosen paths (drops, command line, second
// launch, pickers) and remembering files the program has written.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "framework/state_store.h"
#include "local_files/state.h"
#include "runtime/expected.h"

namespace nuvra::local_files {

// Builds LocalFiles from the record in `data_folder` (absent: no home, so
// nothing is persisted). A missing, unreadable or invalid record gives empty
// lists; entries that no longer resolve are dropped.
std::shared_ptr<LocalFiles> load_local_files(const Expected<fs::path, std::string>& data_folder);

// Parses the record's text; nullopt when it is not a valid record.
struct StoredRecord {
  std::vector<std::string> roots;
  std::vector<std::string> written;
};
std::optional<StoredRecord> parse_stored_record(std::string_view text);

// Canonicalises each path and adds it to the set chosen in this run; skips
// what cannot be resolved and stops at 4096 entries. Never fails; does
// nothing when LocalFiles is missing or its lock is marked.
void register_chosen_paths(fw::StateStore& states, const std::vector<std::string>& paths);

// Puts a just-written file first in the written-files list and saves the
// record. Never fails its caller.
void remember_written_file(fw::StateStore& states, const fs::path& path);

// Writes "native-paths.json" through a part file (nothing when the record
// has no store path).
Expected<void, std::string> store_record(const LocalFilesRecord& rec);

// Canonical form: symbolic links resolved, absolute; nullopt when the path
// cannot be resolved (an empty path included).
std::optional<fs::path> canonical_path(const fs::path& p);

}  // namespace nuvra::local_files
