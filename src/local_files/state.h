// Managed states of the local files: LocalFiles (chosen folders, written
// files, files chosen in this run, where the record lives) and WatchState
// (the current folder watcher).
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "runtime/guarded.h"

namespace nuvra::local_files {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxRoots = 64;
inline constexpr std::size_t kMaxWritten = 1024;
inline constexpr std::size_t kMaxChosen = 4096;
inline constexpr const char* kRecordName = "native-paths.json";

struct LocalFilesRecord {
  std::vector<fs::path> roots;              // canonical, newest first
  std::deque<fs::path> written;             // canonical, newest first
  std::optional<fs::path> data_folder;      // canonical application data folder
  std::optional<fs::path> store_path;       // data folder / "native-paths.json"
  std::set<fs::path> chosen;                // canonical paths chosen in this run
};

struct LocalFiles {
  rt::Guarded<LocalFilesRecord> record;
};

// A running folder watcher; dropping it stops the watch.
class FolderWatcher {
 public:
  virtual ~FolderWatcher() = default;
};

struct WatchState {
  rt::Guarded<std::unique_ptr<FolderWatcher>> current;
};

}  // namespace nuvra::local_files
