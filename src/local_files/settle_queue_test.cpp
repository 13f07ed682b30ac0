#include "local_files/settle_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <thread>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace nuvra::local_files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using test::write_file;

WallClock::time_point ctime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
      std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
}

// A queue with its worker running, counting deliveries by file name.
struct Running {
  explicit Running(const fs::path& folder, std::size_t bound = 4096)
      : queue(
            folder,
            [this](const fs::path& p) {
              std::lock_guard lk(mu);
              ++count[p.filename().string()];
            },
            10ms, bound),
        worker([this] { queue.run(); }) {}
  ~Running() {
    queue.stop();
    worker.join();
  }
  int delivered(const std::string& name) {
    std::lock_guard lk(mu);
    return count.contains(name) ? count[name] : 0;
  }
  std::map<std::string, int> snapshot() {
    std::lock_guard lk(mu);
    return count;
  }
  // Queued after everything before it: once it is delivered, so is that.
  void sentinel(const fs::path& folder, const std::string& name) {
    write_file(folder / name, "s");
    queue.arrived(name, WallClock::now());
    ASSERT_TRUE(test::eventually([&] { return delivered(name) == 1; }));
  }

  std::mutex mu;
  std::map<std::string, int> count;
  SettleQueue queue;
  std::thread worker;
};

// What a full queue turns away is not lost: a scan brings it in once there is
// room, and nothing comes twice.
TEST(SettleQueue, WhatAFullQueueTurnsAwayComesThroughAScan) {
  TempDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    names.push_back("f" + std::to_string(i) + ".png");
    write_file(dir / names.back(), "x");
  }
  Running r(dir.path(), 4);
  for (const auto& n : names) r.queue.arrived(n, WallClock::now() - 1s);
  r.queue.arrived(names[0], WallClock::now());  // again while it settles
  ASSERT_TRUE(test::eventually([&] { return r.snapshot().size() == names.size(); }));
  r.sentinel(dir.path(), "sentinel.png");
  for (const auto& [name, n] : r.snapshot()) EXPECT_EQ(n, 1) << name;
}

// After a loss the scan queues what changed since and was not queued: not a
// file it already had (unless another file has taken its name), not one
// unchanged since before the loss, and, as always, no part file and no empty
// file.
TEST(SettleQueue, ScanAfterALossTakesOnlyWhatItMissed) {
  TempDir dir;
  write_file(dir / "old.png", "o");
  const auto old_changed = ctime_of(dir / "old.png");
  // The kernel's clock has moved on: the new files are newer than "old".
  ASSERT_TRUE(test::eventually([&] {
    write_file(dir / "seen.png", "s");
    return ctime_of(dir / "seen.png") > old_changed;
  }));
  write_file(dir / "replaced.png", "r");
  Running r(dir.path());
  r.queue.arrived("seen.png", WallClock::now());
  r.queue.arrived("replaced.png", WallClock::now());
  ASSERT_TRUE(test::eventually([&] { return r.delivered("seen.png") == 1 && r.delivered("replaced.png") == 1; }));

  write_file(dir / "missed.png", "m");
  write_file(dir / "empty.png", "");
  write_file(dir / ".missed.png.00000000000000000000000000000000.nuvra-part", "p");
  write_file(dir / "next", "r2");
  fs::rename(dir / "next", dir / "replaced.png");  // another file under the name
  r.queue.lost(old_changed + kScanMargin + 1ns);
  ASSERT_TRUE(test::eventually([&] { return r.delivered("missed.png") == 1 && r.delivered("replaced.png") == 2; }));
  r.sentinel(dir.path(), "sentinel.png");
  EXPECT_EQ(r.snapshot(),
            (std::map<std::string, int>{{"missed.png", 1}, {"replaced.png", 2}, {"seen.png", 1}, {"sentinel.png", 1}}));
}

}  // namespace
}  // namespace nuvra::local_files
