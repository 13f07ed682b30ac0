// The watched folder's new files waiting out their settling time: each file
// is queued once, at most 4096 at a time, and delivered 900 ms after it
// appeared when it is then a non-empty regular file. When the folder's events
// were lost (the kernel's queue overflowed, this queue was full, the folder
// was made anew), the folder is scanned and the files that changed since
// then and were not queued are queued, each once.
#pragma once

#ifndef NUVRA_BUILDING_LOCAL_FILES
#error "local_files/settle_queue.h is private to nuvra_local_files"
#endif

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace nuvra::local_files {

using DeliverFn = std::function<void(const std::filesystem::path&)>;
using WallClock = std::chrono::system_clock;

// How far before a loss a scan reaches back: file times come from the
// kernel's coarse clock, which runs a little behind ours.
inline constexpr std::chrono::seconds kScanMargin{1};

// The settling rule: deliver when the path is not a part file and is, links
// followed, a non-empty regular file.
bool is_settled_file(const std::filesystem::path& path);

class SettleQueue {
 public:
  SettleQueue(std::filesystem::path folder, DeliverFn deliver, std::chrono::milliseconds settle, std::size_t bound);

  // A file the folder reported by its name; `caught_up` is when every earlier
  // event had been read, where a loss would begin.
  void arrived(const std::string& name, WallClock::time_point caught_up);
  // Events since `since` may be missing: the folder is scanned for them.
  void lost(WallClock::time_point since);
  // The settling worker's body: returns once stopped and what was queued
  // has been delivered.
  void run();
  void stop();

 private:
  struct Pending {
    std::string name;
    std::chrono::steady_clock::time_point due;
  };
  struct Seen {
    ino_t ino = 0;
    WallClock::time_point at;
  };

  // Queues under the lock; false when the queue is full.
  bool queue_locked(const std::string& name, ino_t ino, WallClock::time_point now);
  void forget_old_locked(WallClock::time_point now);
  void lost_locked(WallClock::time_point since);
  void scan(WallClock::time_point since);

  const std::filesystem::path folder_;
  const DeliverFn deliver_;
  const std::chrono::milliseconds settle_;
  const std::size_t bound_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending> settling_;  // in arrival order, so also in due order
  std::unordered_set<std::string> settling_names_;
  // Files queued lately, so that a scan after a loss queues none again; kept
  // while a scan could still reach back to them.
  std::unordered_map<std::string, Seen> seen_;
  std::deque<std::pair<WallClock::time_point, std::string>> seen_order_;
  std::optional<WallClock::time_point> lost_since_;      // a scan is due
  std::optional<WallClock::time_point> scanning_since_;  // a scan is under way
  WallClock::time_point caught_up_;
  bool stopping_ = false;
};

}  // namespace nuvra::local_files
