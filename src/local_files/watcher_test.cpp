#include "local_files/watcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "support/temp_dir.h"
#include "support/thread_refusal.h"
#include "support/wait.h"

namespace nuvra::local_files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using test::write_file;

struct Deliveries {
  std::mutex mu;
  std::map<std::string, int> count;
  DeliverFn fn() {
    return [this](const fs::path& p) {
      std::lock_guard lk(mu);
      ++count[p.string()];
    };
  }
  std::map<std::string, int> snapshot() {
    std::lock_guard lk(mu);
    return count;
  }
  bool has(const fs::path& p) {
    std::lock_guard lk(mu);
    return count.contains(p.string());
  }
};

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(WatchedFolder, SettlesRealFiles) {
  TempDir outside, watched;
  fs::create_directories(watched / "sub");
  write_file(outside / "moved.png", "m");
  write_file(watched / "existing.png", "e");
  Deliveries got;
  auto w = watch_folder(watched.path(), got.fn());
  ASSERT_TRUE(w) << w.error();

  // t = 0: arrivals of every kind.
  write_file(watched / "full.png", "data");
  write_file(watched / "filled-soon.png", "");
  write_file(watched / "stays-empty.png", "");
  write_file(watched / "filled-late.png", "");
  write_file(watched / ".x.png.0123456789abcdef0123456789abcdef.nuvra-part", "part");
  write_file(watched / "sub/inner.png", "in a subfolder");
  fs::create_directories(watched / "new-folder");
  fs::rename(outside / "moved.png", watched / "moved.png");
  write_file(outside / "to-link", "t");
  fs::create_symlink(outside / "to-link", watched / "link.png");
  fs::create_symlink(outside / "nowhere", watched / "dangling.png");
  write_file(watched / "existing.png", "rewritten");  // a modification, not an arrival
  // The same file reported again while it settles: one delivery.
  write_file(watched / "tmp-replace", "v2");
  fs::rename(watched / "tmp-replace", watched / "full.png");

  std::this_thread::sleep_for(300ms);
  write_file(watched / "filled-soon.png", "now");
  std::this_thread::sleep_for(1200ms);
  write_file(watched / "filled-late.png", "too late");
  std::this_thread::sleep_for(1000ms);

  const std::string d = watched.path().string() + "/";
  std::map<std::string, int> want = {
      {d + "full.png", 1},
      {d + "filled-soon.png", 1},
      {d + "moved.png", 1},
      {d + "link.png", 1},  // "tmp-replace" was renamed away before it settled
  };
  EXPECT_EQ(got.snapshot(), want);
}

// The watch follows the path: a folder removed and made again (as a tool that
// cleans its output does), moved away with another put in its place, or made
// again with its parent, is watched again, and what it held before that is
// found by a scan. Files of the folder moved away are no longer watched.
TEST(WatchedFolder, FollowsItsPathWhenTheFolderIsMadeAgain) {
  TempDir tmp;
  const fs::path watched = tmp / "parent" / "out";
  fs::create_directories(watched);
  Deliveries got;
  auto w = watch_folder(watched, got.fn(), 20ms);
  ASSERT_TRUE(w) << w.error();
  auto arrives = [&](const fs::path& p) {
    write_file(p, "x");
    return test::eventually([&] { return got.has(p); });
  };
  ASSERT_TRUE(arrives(watched / "first.png"));

  fs::remove_all(watched);
  fs::create_directory(watched);
  write_file(watched / "made-at-once.png", "x");  // perhaps before the watch is back
  EXPECT_TRUE(test::eventually([&] { return got.has(watched / "made-at-once.png"); }));
  EXPECT_TRUE(arrives(watched / "after-remake.png"));

  fs::rename(watched, tmp / "moved-away");
  fs::create_directory(watched);
  write_file(tmp / "moved-away" / "left-behind.png", "x");
  EXPECT_TRUE(arrives(watched / "after-swap.png"));

  fs::remove_all(tmp / "parent");
  fs::create_directories(watched);
  EXPECT_TRUE(arrives(watched / "after-parent.png"));

  for (const auto& [path, n] : got.snapshot()) EXPECT_EQ(n, 1) << path;
  EXPECT_FALSE(got.has(tmp / "moved-away" / "left-behind.png"));
}

TEST(WatchedFolder, DroppingStopsTheWatchButFinishesWhatIsSettling) {
  TempDir watched;
  Deliveries got;
  const auto threads_before = thread_count();
  auto w = watch_folder(watched.path(), got.fn());
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(thread_count(), threads_before + 2);
  write_file(watched / "settling.png", "s");
  std::this_thread::sleep_for(100ms);
  w->reset();  // waits for the file that is settling
  EXPECT_EQ(thread_count(), threads_before);
  EXPECT_EQ(got.snapshot().size(), 1u);
  write_file(watched / "after.png", "a");
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(got.snapshot().count(watched.path().string() + "/after.png"), 0u);
}

// A watcher whose threads cannot start is a set-up failure like the others;
// the reader that did start is stopped, nothing is left running.
TEST(WatchedFolder, NoThreadsIsASetUpFailure) {
  TempDir tmp;
  Deliveries got;
  for (int allow : {0, 1}) {
    test::RefuseThreads refuse(allow);
    auto w = watch_folder(tmp.path(), got.fn());
    ASSERT_FALSE(w) << allow;
    EXPECT_EQ(w.error(), "Resource temporarily unavailable");
    EXPECT_EQ(refuse.refused(), 1);
  }
}

TEST(WatchedFolder, SetUpFailuresAreTheSystemsText) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  Deliveries got;
  auto missing = watch_folder(tmp / "missing", got.fn());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto file = watch_folder(tmp / "file", got.fn());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "Not a directory");
}

}  // namespace
}  // namespace nuvra::local_files
