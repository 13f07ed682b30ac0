/*
 * Runs the limited file reader and the open-path policy against real files: ones in temporary
 * folders, a /proc status file, a FIFO and a device. The reader tests compare the returned bytes,
 * or the error code and text, at limits around the file's size. The policy tests load a LocalFiles
 * state, poison its lock or record a written file in it, and then ask check_open_path about single
 * paths.
 */
#include "local_files/media_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // Made canonical because the reader refuses any path through a link: a temporary folder reached
  // through one would fail every case for the wrong reason.
  const fs::path t = fs::canonical(tmp.path());
  write_file(t / "ten", "0123456789");
  struct Case {
    std::uint64_t limit;
    std::string want;  // the bytes, or the error code
  };
  // Ten bytes meet a limit equal to the size, one above it, one below it, and 0, which refuses the
  // file rather than meaning "no limit".
  for (const auto& c : std::vector<Case>{{10, "0123456789"}, {11, "0123456789"}, {9, "too_large"}, {0, "too_large"}}) {
    auto r = read_file_limited(t / "ten", c.limit);
    if (c.want == "too_large") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "too_large");
      EXPECT_EQ(r.error().message, "larger than " + std::to_string(c.limit) + " bytes");
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(std::string(r->begin(), r->end()), c.want);
    }
  }
  auto missing = read_file_limited(t / "missing", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "io");
  EXPECT_EQ(missing.error().message, "could not read the file");
  auto folder = read_file_limited(t, 1 << 20);
  EXPECT_EQ(folder.error().message, "could not read the file");
}

// A file whose size says 0 and that has more to read (as a file that grew
// after its size was taken): the read still stops at the limit.
TEST(ReadFileLimited, AFileThatGrowsWhileItIsReadStopsAtTheLimit) {
  const fs::path grown = "/proc/" + std::to_string(::getpid()) + "/status";
  struct stat st {};
  ASSERT_EQ(::stat(grown.c_str(), &st), 0);
  // Guards the premise: a reported size of 0 passes the check made before reading, so only the
  // read itself can notice the excess.
  ASSERT_TRUE(S_ISREG(st.st_mode) && st.st_size == 0);
  auto cut = read_file_limited(grown, 10);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, "too_large");
  auto whole = read_file_limited(grown, 1 << 20);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_GT(whole->size(), 10u);
}

// Only a regular file is read, never through a link swapped in after it was
// chosen: a FIFO answers at once (no writer is waited for), a device before
// a byte is read.
TEST(ReadFileLimited, WhatIsNotARegularFileOrLiesThroughALinkIsRefused) {
  TempDir tmp;
  const fs::path t = fs::canonical(tmp.path());
  write_file(t / "secret", "key");
  write_file(t / "real/a.png", "png");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  fs::create_symlink(t / "secret", t / "swapped.png");
  fs::create_symlink(t / "real", t / "linked");
  // The link is the last component in "swapped.png" and a parent folder in "linked/a.png", so both
  // positions are covered.
  for (const fs::path& p : {t / "fifo", fs::path("/dev/zero"), t / "swapped.png", t / "linked/a.png", t}) {
    auto r = read_file_limited(p, kMaxReadBytes);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().code_message(), "io: could not read the file") << p;
  }
  // The file refused through "linked" is read by its real path, with a limit of exactly its three
  // bytes.
  auto plain = read_file_limited(t / "real/a.png", 3);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "png");
}

TEST(OpenRules, AMarkedLockIsBusy) {
  auto lf = load_local_files(Expected<fs::path, std::string>(make_unexpected(std::string("none"))));
  // With the lock poisoned, check_open_path gets no record and answers busy before it looks at the
  // path.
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
  // Recording "a/b/saved.png" opens up that file and its direct parent, with or without a trailing
  // slash, but not the grandparent "a". The data folder admits what lies inside it as well as
  // itself.
  for (const auto& [path, ok] : std::vector<std::pair<std::string, bool>>{{t + "/a/b/saved.png", true},
                                                                          {t + "/a/b", true},
                                                                          {t + "/a/b/", true},
                                                                          {t + "/a", false},
                                                                          {t + "/data/x.txt", true},
                                                                          {t + "/data", true},
                                                                          {t + "/data/native-paths.json", true}}) {
    EXPECT_EQ(check_open_path(*lf, path, false).has_value(), ok) << path;
  }
}

}  // namespace
}  // namespace nuvra::local_files
