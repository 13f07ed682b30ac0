// The watched folder on inotify: files created in the folder or moved into it
// (its direct entries only) are settled 900 ms after they appear by one
// worker with a queue, and delivered when they are then a non-empty regular
// file whose name is not a temporary part file. A file reported again while
// it is still settling is delivered once. The watch follows the path, not the
// folder that first held it: when the folder is removed or moved away, its
// nearest existing parent is watched until a folder is at the path again,
// and that one is watched. Lost events (an overflow of the kernel's queue, a
// full settling queue, a folder made anew) are made good by a scan of the
// folder (settle_queue.h). Dropping the watcher stops the watch; files
// already settling are still delivered, then both threads end.
#pragma once

#ifndef NUVRA_BUILDING_LOCAL_FILES
#error "local_files/watcher.h is private to nuvra_local_files"
#endif

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "local_files/settle_queue.h"
#include "local_files/state.h"
#include "runtime/expected.h"

namespace nuvra::local_files {

inline constexpr std::chrono::milliseconds kSettleDelay{900};
// Files settling at once; what arrives beyond it waits for a scan.
inline constexpr std::size_t kMaxSettling = 4096;

// Watches `folder` (as given; it must be a folder). The error is the
// system's text when inotify cannot be set up or the folder watched.
Expected<std::unique_ptr<FolderWatcher>, std::string> watch_folder(const std::filesystem::path& folder,
                                                                   DeliverFn deliver,
                                                                   std::chrono::milliseconds settle = kSettleDelay);

}  // namespace nuvra::local_files
