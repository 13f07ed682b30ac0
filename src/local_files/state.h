// Managed states of the local files: LocalFiles (chosen folders, written
// files, files chosen in this run, where the record lives) and WatchState
// (the current folder watcher).
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/files/paths.h"
#include "local_files/chosen_paths.h"
#include "runtime/guarded.h"

namespace nuvra::local_files {

inline constexpr std::size_t kMaxRoots = 64;
inline constexpr std::size_t kMaxWritten = 1024;
inline constexpr std::size_t kMaxChosen = 4096;
inline constexpr const char* kRecordName = "native-paths.json";

struct LocalFilesRecord {
  std::vector<std::filesystem::path> roots;          // canonical, newest first, at most 64
  std::deque<std::filesystem::path> written;         // canonical, newest first, at most 1024
  std::optional<std::filesystem::path> data_folder;  // canonical application data folder, if it existed at start-up
  std::optional<std::filesystem::path> store_path;   // data folder / "native-paths.json", as the platform names it
  ChosenPaths chosen{kMaxChosen};                    // canonical paths chosen in this run, the newest 4096
};

struct LocalFiles {
  rt::Guarded<LocalFilesRecord> record;
};

// A running folder watcher; dropping it stops the watch and its threads.
class FolderWatcher {
 public:
  virtual ~FolderWatcher() = default;
};

struct WatchState {
  rt::Guarded<std::unique_ptr<FolderWatcher>> current;
};

}  // namespace nuvra::local_files
