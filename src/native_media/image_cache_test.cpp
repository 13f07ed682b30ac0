#include "native_media/image_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "support/temp_dir.h"

namespace nuvra::native_media {
namespace {

namespace fs = std::filesystem;

std::string key_of(std::string_view text) {
  auto u = url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u ? image_cache_key(*u) : std::string();
}

TEST(ImageCache, FileNamesAreTwoFnvHashes) {
  EXPECT_EQ(image_cache_file_name("abc"), "e71fa2190541574b7bab84f7414251ac.img");
  EXPECT_EQ(image_cache_file_name(""), "cbf29ce48422232584222325cbf29ce4.img");
  EXPECT_NE(image_cache_file_name("https://a.example/x.png"), image_cache_file_name("https://a.example/y.png"));
}

TEST(ImageCache, KeyLeavesOutPortQueryAndFragment) {
  EXPECT_EQ(key_of("https://Cdn.Example/a/B.png?w=1#f"), "https://cdn.example/a/B.png");
  EXPECT_EQ(key_of("https://cdn.example:8443/a/B.png"), "https://cdn.example/a/B.png");
  EXPECT_EQ(key_of("https://127.0.0.1:4443/x"), "https://127.0.0.1/x");
  EXPECT_EQ(key_of("https://[::1]/x"), "https://[::1]/x");
  EXPECT_NE(key_of("https://cdn.example/a"), key_of("http://cdn.example/a"));
}

void make_file(const fs::path& p, std::uint64_t size, int age_seconds) {
  { std::ofstream(p, std::ios::binary); }
  ASSERT_EQ(::truncate(p.c_str(), off_t(size)), 0);  // sparse: big sizes cost no disk
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
}

TEST(ImageCache, ListingKeepsOnlyImgFiles) {
  test::TempDir dir{"nuvra-imgcache"};
  for (const char* name : {"a.img", "b.x.img", ".img", "c.IMG", "d.img.tmp", "e.tmp", "img", "f.imgx"}) {
    make_file(dir / name, 10, 0);
  }
  std::vector<std::string> names;
  for (const auto& f : list_image_cache_files(dir.path())) names.push_back(f.path.filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.img", "b.x.img"}));
  EXPECT_TRUE(list_image_cache_files(dir / "missing").empty());
}

TEST(ImageCache, TrimDeletesOldestImgFilesUntilWithinTheBound) {
  test::TempDir dir{"nuvra-imgcache"};
  const std::uint64_t mib = 1 << 20;
  // 1.5 GiB of ".img" files, oldest first: old1 .. old6 of 256 MiB each.
  for (int i = 1; i <= 6; ++i) make_file(dir / ("old" + std::to_string(i) + ".img"), 256 * mib, 1000 - i * 10);
  make_file(dir / "other.bin", 512 * mib, 5000);
  make_file(dir / "stale.tmp", 512 * mib, 5000);
  trim_media_cache_dir(dir.path());
  // 1536 MiB - 2 x 256 = 1024 MiB: exactly the bound, so the two oldest go.
  EXPECT_FALSE(fs::exists(dir / "old1.img"));
  EXPECT_FALSE(fs::exists(dir / "old2.img"));
  for (int i = 3; i <= 6; ++i) EXPECT_TRUE(fs::exists(dir / ("old" + std::to_string(i) + ".img"))) << i;
  EXPECT_TRUE(fs::exists(dir / "other.bin"));
  EXPECT_TRUE(fs::exists(dir / "stale.tmp"));

  // Within the bound: nothing more goes.
  trim_media_cache_dir(dir.path());
  EXPECT_EQ(list_image_cache_files(dir.path()).size(), 4u);
  trim_media_cache_dir(dir / "missing");  // an unlistable folder is no error
}

// A link in the folder counts as itself, not as the file it leads to: a
// huge file elsewhere makes no cached image go, and is never deleted.
TEST(ImageCache, ALinkOutCountsAsItself) {
  test::TempDir dir{"nuvra-imgcache"};
  const std::uint64_t mib = 1 << 20;
  fs::create_directories(dir / "cache");
  for (int i = 1; i <= 3; ++i) make_file(dir / ("cache/old" + std::to_string(i) + ".img"), 300 * mib, 1000 + i);
  make_file(dir / "outside.bin", 2048 * mib, 0);
  fs::create_symlink(dir / "outside.bin", dir / "cache/link.img");
  trim_media_cache_dir(dir / "cache");
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(fs::exists(dir / ("cache/old" + std::to_string(i) + ".img"))) << i;
  EXPECT_TRUE(fs::exists(dir / "outside.bin"));
  EXPECT_EQ(list_image_cache_files(dir / "cache").size(), 4u);
}

TEST(ImageCache, EveryStoreOfSixtyFourIsATrim) {
  // The counter is process-wide; this is its only user in this binary.
  std::vector<int> trims;
  for (int i = 1; i <= 130; ++i) {
    if (count_image_store()) trims.push_back(i);
  }
  EXPECT_EQ(trims, (std::vector<int>{64, 128}));
}

}  // namespace
}  // namespace nuvra::native_media
