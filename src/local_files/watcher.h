// The watched folder on inotify: files created in the folder or moved into it
// (its direct entries only) are settled 900 ms after they appear by one
// worker with a queue, and delivered when they are then a non-empty regular
// file whose name is not a temporary part file. A file reported again while
// it is still settling is delivered once. Dropping the watcher stops the
// watch; files already settling are still delivered, then both threads end.
#pragma once

#ifndef NUVRA_BUILDING_LOCAL_FILES
#error "local_files/watcher.h is private to nuvra_local_files"
#endif

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "local_files/state.h"
#include "runtime/expected.h"

namespace nuvra::local_files {

inline constexpr std::chrono::milliseconds kSettleDelay{900};
// Files settling at once; arrivals beyond it are not delivered.
inline constexpr std::size_t kMaxSettling = 4096;

using DeliverFn = std::function<void(const std::filesystem::path&)>;

// Watches `folder` (as given; it must be a folder). The error is the
// system's text when inotify cannot be set up or the folder watched.
Expected<std::unique_ptr<FolderWatcher>, std::string> watch_folder(const std::filesystem::path& folder,
                                                                   DeliverFn deliver,
                                                                   std::chrono::milliseconds settle = kSettleDelay);

// The settling rule: deliver when the path is not a part file and is, links
// followed, a non-empty regular file.
bool is_settled_file(const std::filesystem::path& path);

}  // namespace nuvra::local_files
