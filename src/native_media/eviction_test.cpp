#include "native_media/eviction.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "native_media/service.h"
#include "support/swapped_file.h"
#include "support/temp_dir.h"

namespace nuvra::native_media {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
constexpr std::uint64_t GiB = 1ull << 30;

std::string key_of(char c) { return std::string(64, c); }

// A sparse file of `size` bytes whose modification time is `mtime` seconds.
void sparse(const fs::path& p, std::uint64_t size, time_t mtime) {
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
  const struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::futimens(fd, t), 0);
  ::close(fd);
}

struct Eviction : ::testing::Test {
  TempDir dir;
  fs::path root = dir / "editor-media";
  std::shared_ptr<MediaService> svc =
      std::make_shared<MediaService>(std::weak_ptr<fw::App>{}, root, dir / "native-media.json", Settings{});
  void request(const std::string& key) {
    MediaEntry e;
    e.key = key;
    (*svc->entries.lock())->emplace(key, e);
  }
};

TEST_F(Eviction, OldestWholeItemsGoFirstAndItemsInUseStay) {
  // Three items of 2 GiB; b's proxy is oldest but its sprite is newest.
  sparse(proxy_path(root, key_of('a')), 2 * GiB, 2000);
  sparse(proxy_path(root, key_of('b')), 2 * GiB - 10, 1000);
  sparse(sprite_path(root, key_of('b')), 10, 5000);
  sparse(proxy_path(root, key_of('c')), GiB, 3000);
  sparse(display_copy_path(root, key_of('c'), 1024, "jpg"), GiB, 3000);
  auto usage = scan_cache_usage(root);
  ASSERT_EQ(usage.size(), 3u);
  EXPECT_EQ(total_bytes(usage), 6 * GiB);

  // Everything requested in this run: nothing goes.
  for (char c : {'a', 'b', 'c'}) request(key_of(c));
  auto r = evict_cache_to_limit(root, 5 * GiB, collect_keys_in_use(*svc), svc.get());
  EXPECT_EQ(r.evicted_keys, 0u);
  EXPECT_EQ(r.remaining_bytes, 6 * GiB);

  // None requested: "a" (newest file at 2000) is the oldest item.
  r = evict_cache_to_limit(root, 5 * GiB, {}, nullptr);
  EXPECT_EQ(r.evicted_keys, 1u);
  EXPECT_EQ(r.remaining_bytes, 4 * GiB);
  EXPECT_FALSE(fs::exists(proxy_path(root, key_of('a'))));
  EXPECT_TRUE(fs::exists(proxy_path(root, key_of('b'))));
  EXPECT_TRUE(fs::exists(proxy_path(root, key_of('c'))));

  // Limit 0: every item goes, its display copies included.
  r = evict_cache_to_limit(root, 0, {}, nullptr);
  EXPECT_EQ(r.evicted_keys, 2u);
  EXPECT_EQ(r.remaining_bytes, 0u);
  EXPECT_TRUE(scan_cache_usage(root).empty());
}

TEST_F(Eviction, OnlyKeyNamedRegularFilesInTheThreeFoldersCount) {
  const std::string k = key_of('e');
  sparse(proxy_path(root, k), 100, 1000);
  // Temporary files are no part of the item: a pass's part file, a display copy's twin.
  const fs::path part = proxy_path(root, k).string() + ".part";
  const fs::path twin = root / "image" / (k + "-64.0123456789abcdef.tmp");
  sparse(part, 5, 1000);
  sparse(twin, 6, 9000);
  sparse(root / "proxy" / (std::string(63, 'e') + ".mp4"), 7, 1);  // 63 characters
  sparse(root / "proxy" / "notes.txt", 7, 1);
  sparse(root / "proxy" / (std::string(64, 'E') + ".mp4"), 7, 1);  // upper case
  sparse(work_path(root, k), 1000, 1);
  sparse(root / "other" / (k + ".mp4"), 1000, 1);
  fs::create_directories(root / "image" / (k + "-dir"));
  fs::create_symlink(proxy_path(root, k), root / "image" / (k + "-64.jpg"));
  auto usage = scan_cache_usage(root);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].key, k);
  EXPECT_EQ(usage[0].bytes, 100u);
  EXPECT_EQ(usage[0].newest, std::chrono::seconds(1000));
  auto r = evict_cache_to_limit(root, 0, {}, nullptr);
  EXPECT_EQ(r.evicted_keys, 1u);
  for (const auto& left : {root / "proxy" / (std::string(63, 'e') + ".mp4"), root / "proxy" / "notes.txt",
                           work_path(root, k), root / "other" / (k + ".mp4"), part, twin}) {
    EXPECT_TRUE(fs::exists(left)) << left;
  }
}

TEST_F(Eviction, AKeyRequestedDuringTheRunKeepsItsFiles) {
  sparse(proxy_path(root, key_of('1')), 100, 1000);
  sparse(proxy_path(root, key_of('2')), 100, 2000);
  // The run took its keys in use before "1" was requested.
  const auto keys = collect_keys_in_use(*svc);
  request(key_of('1'));
  auto r = evict_cache_to_limit(root, 0, keys, svc.get());
  EXPECT_EQ(r.evicted_keys, 1u);
  EXPECT_TRUE(fs::exists(proxy_path(root, key_of('1'))));
  EXPECT_FALSE(fs::exists(proxy_path(root, key_of('2'))));
}

TEST_F(Eviction, MaintenanceUsesTheSettingAndAFailedTableLockMakesEveryItemACandidate) {
  sparse(proxy_path(root, key_of('a')), 400ull << 20, 1000);
  sparse(proxy_path(root, key_of('b')), 400ull << 20, 2000);
  request(key_of('a'));
  (*svc->settings.lock())->maxCacheBytes = kMinCacheBytes;  // 512 MiB
  auto r = run_cache_maintenance(*svc);
  EXPECT_EQ(r.evicted_keys, 1u);
  EXPECT_TRUE(fs::exists(proxy_path(root, key_of('a'))));
  sparse(proxy_path(root, key_of('b')), 400ull << 20, 2000);
  svc->entries.poison();
  r = clear_cache(*svc);
  EXPECT_EQ(r.evicted_keys, 2u);
  EXPECT_EQ(r.remaining_bytes, 0u);
}

// Only a regular file of the cache is touched: a link out of it, a FIFO or
// a folder in its place is left alone, at once, and nothing is created.
TEST(TouchFile, SetsTheModificationTimeOfCacheFilesOnly) {
  TempDir dir;
  const fs::path root = dir / "editor-media";
  touch_cache_file(root, root / "proxy" / "missing");
  EXPECT_FALSE(fs::exists(root / "proxy" / "missing"));
  sparse(root / "proxy" / "f", 1, 1000);
  touch_cache_file(root, root / "proxy" / "f");
  struct stat st {};
  ASSERT_EQ(::stat((root / "proxy" / "f").c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 1000000);
  EXPECT_EQ(st.st_atime, 1000);

  sparse(dir / "outside", 1, 1000);
  for (auto how : test::kSwaps) {
    SCOPED_TRACE(test::swap_name(how));
    test::swap_file(root / "proxy" / "f", how, dir / "outside");
    touch_cache_file(root, root / "proxy" / "f");
    ASSERT_EQ(::stat((dir / "outside").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000);
  }
}

}  // namespace
}  // namespace nuvra::native_media
