#include "local_files/auto_save.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "local_files/free_name.h"
#include "support/temp_dir.h"

namespace nuvra::local_files {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(AutoSaveTarget, NamesFoldersAndFreeNames) {
  TempDir tmp;
  const std::string t = tmp.path().string();
  write_file(tmp / "two/a.png", "x");
  write_file(tmp / "two/a (1).png", "x");
  fs::create_directories(tmp / "dangling");
  fs::create_symlink(tmp / "nowhere", tmp / "dangling/a.png");
  fs::create_directories(tmp / "home/Library/LaunchAgents");
  fs::create_symlink(tmp / "home/Library/LaunchAgents", tmp / "home/x");
  write_file(tmp / "file", "x");
  LaunchFolders launch;
  launch.trees.push_back(tmp / "units");

  struct Case {
    std::string dir, name;
    std::string want;  // the reserved path, or the error's code
  };
  const std::vector<Case> cases = {
      {t + "/empty", "a.png", t + "/empty/a.png"},
      {t + "/two", "a.png", t + "/two/a (2).png"},
      {t + "/dangling", "a.png", t + "/dangling/a (1).png"},  // the dangling link counts as taken
      {t + "/two", "../../x.png", t + "/two/x.png"},
      {t + "/two", "clip.MOV", t + "/two/clip.MOV"},
      {t + "/new/deeper", "a.webp", t + "/new/deeper/a.webp"},
      {t + "/two/./sub/..", "b.glb", t + "/two/b.glb"},
      {t + "/two", "doc.pdf", "type_refused"},
      {t + "/two", "", "type_refused"},
      {t + "/two", "noext", "type_refused"},
      {t + "/home/Library/LaunchAgents/../LaunchAgents", "a.png", "dir_refused"},
      {t + "/home/x", "a.png", "dir_refused"},           // through the link
      {t + "/home/x/new/deeper", "a.png", "dir_refused"},  // through the link, before creating
      {t + "/units/user", "a.png", "dir_refused"},
      {t + "/file/sub", "a.png", "io"},
      {t + std::string("/two\0/x", 7), "a.png", "io"},
  };
  for (const auto& c : cases) {
    auto r = reserve_auto_save_target(c.dir, c.name, launch);
    if (c.want.starts_with("/")) {
      ASSERT_TRUE(r) << c.dir << " " << c.name << ": " << r.error().code;
      EXPECT_EQ(r->string(), c.want);
      EXPECT_TRUE(fs::is_regular_file(*r));
      EXPECT_EQ(fs::file_size(*r), 0u);  // the placeholder
    } else {
      ASSERT_FALSE(r) << c.dir << " " << c.name << ": " << r->string();
      EXPECT_EQ(r.error().code, c.want) << c.dir << " " << c.name;
      EXPECT_FALSE(r.error().status);
    }
  }
  EXPECT_FALSE(fs::exists(tmp / "home/Library/LaunchAgents/new"));
  EXPECT_FALSE(fs::exists(tmp / "units"));
  EXPECT_EQ(reserve_auto_save_target(t, "a.pdf", launch).error().message,
            "Nuvra only auto-saves images, video, audio and 3D models");
  EXPECT_EQ(reserve_auto_save_target(t + "/units", "a.png", launch).error().message,
            "Nuvra does not save into that folder");
  EXPECT_EQ(reserve_auto_save_target(t + "/file", "a.png", launch).error().message,
            "could not prepare the auto-save folder");
}

TEST(AutoSaveTarget, ConcurrentSavesOfOneNameGetDistinctFiles) {
  TempDir tmp;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::string> got;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 8; ++k) {
        auto r = reserve_free_target(tmp.path(), "a.png");
        ASSERT_TRUE(r) << r.error();
        std::lock_guard lk(mu);
        EXPECT_TRUE(got.insert(r->filename().string()).second) << *r;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(got.size(), 128u);
  EXPECT_EQ(entries(tmp.path()).size(), 128u);
  EXPECT_TRUE(got.count("a.png"));
  EXPECT_TRUE(got.count("a (127).png"));
}

TEST(AutoSaveTarget, NumberedNames) {
  EXPECT_EQ(numbered_name("a.png", 1), "a (1).png");
  EXPECT_EQ(numbered_name("archive.tar.gz", 2), "archive.tar (2).gz");
  EXPECT_EQ(numbered_name("noext", 3), "noext (3)");
}

}  // namespace
}  // namespace nuvra::local_files
