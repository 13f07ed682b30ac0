#include "local_files/media_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "local_files/open_rules.h"
#include "local_files/registry.h"
#include "support/temp_dir.h"

namespace nuvra::local_files {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

TEST(ReadFileLimited, SizesAgainstTheLimit) {
  TempDir tmp;
  write_file(tmp / "ten", "0123456789");
  struct Case {
    std::uint64_t limit;
    std::string want;  // the bytes, or the error code
  };
  for (const auto& c : std::vector<Case>{{10, "0123456789"}, {11, "0123456789"}, {9, "too_large"}, {0, "too_large"}}) {
    auto r = read_file_limited(tmp / "ten", c.limit);
    if (c.want == "too_large") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "too_large");
      EXPECT_EQ(r.error().message, "larger than " + std::to_string(c.limit) + " bytes");
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(std::string(r->begin(), r->end()), c.want);
    }
  }
  auto missing = read_file_limited(tmp / "missing", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "io");
  EXPECT_EQ(missing.error().message, "could not read the file");
  auto folder = read_file_limited(tmp.path(), 1 << 20);
  EXPECT_EQ(folder.error().message, "could not read the file");
}

TEST(ReadFileLimited, AFileThatGrowsWhileItIsReadStopsAtTheLimit) {
  TempDir tmp;
  const auto fifo = tmp / "growing";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (std::uint64_t limit : {10u, 100u}) {
    std::thread writer([&] {
      std::ofstream out(fifo, std::ios::binary);
      out << std::string(20, 'g');
    });
    auto r = read_file_limited(fifo, limit);  // its size said 0
    writer.join();
    if (limit == 10) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "too_large");
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->size(), 20u);
    }
  }
}

TEST(OpenRules, AMarkedLockIsBusy) {
  auto lf = load_local_files(Expected<fs::path, std::string>(make_unexpected(std::string("none"))));
  lf->record.poison();
  auto r = check_open_path(*lf, "/tmp", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "busy");
  EXPECT_EQ(r.error().message, "Nuvra is busy, try again");
}

TEST(OpenRules, ParentOfAWrittenFileOnlyAndRootsBeforeTheDataFolder) {
  TempDir tmp;
  write_file(tmp / "a/b/saved.png", "s");
  write_file(tmp / "data/x.txt", "x");
  auto lf = load_local_files(Expected<fs::path, std::string>(tmp / "data"));
  remember_written_file(*lf, tmp / "a/b/saved.png");
  const std::string t = fs::canonical(tmp.path()).string();
  for (const auto& [path, ok] : std::vector<std::pair<std::string, bool>>{
           {t + "/a/b/saved.png", true}, {t + "/a/b", true}, {t + "/a/b/", true}, {t + "/a", false},
           {t + "/data/x.txt", true}, {t + "/data", true}, {t + "/data/native-paths.json", true}}) {
    EXPECT_EQ(check_open_path(*lf, path, false).has_value(), ok) << path;
  }
}

}  // namespace
}  // namespace nuvra::local_files
