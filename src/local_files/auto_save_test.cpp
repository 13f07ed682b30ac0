#include "local_files/auto_save.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/files/part_file.h"
#include "local_files/auto_save_testing.h"
#include "local_files/free_name.h"
#include "support/temp_dir.h"

namespace nuvra::local_files {
namespace {

namespace fs = std::filesystem;
using test::bytes_of;
using test::entries;
using test::TempDir;
using test::write_file;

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
      {t + "/home/x", "a.png", "dir_refused"},             // through the link
      {t + "/home/x/new/deeper", "a.png", "dir_refused"},  // through the link, before creating
      {t + "/units/user", "a.png", "dir_refused"},
      {t + "/file/sub", "a.png", "io"},
      {t + std::string("/two\0/x", 7), "a.png", "io"},
      {"", "a.png", "dir_refused"},  // never the working folder
      {"../escape", "a.png", "dir_refused"},
      {"two", "a.png", "dir_refused"},
  };
  for (const auto& c : cases) {
    auto r = reserve_auto_save_target(c.dir, c.name, launch);
    if (c.want.starts_with("/")) {
      ASSERT_TRUE(r) << c.dir << " " << c.name << ": " << r.error().code;
      EXPECT_EQ(r->path.string(), c.want);
      EXPECT_EQ(r->name, r->path.filename().string());
      EXPECT_TRUE(fs::is_regular_file(r->path));
      EXPECT_EQ(fs::file_size(r->path), 0u);  // the placeholder
    } else {
      ASSERT_FALSE(r) << c.dir << " " << c.name << ": " << r->path.string();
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
  auto folder = files::OpenFolder::open(tmp.path());
  ASSERT_TRUE(folder);
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::string> got;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 8; ++k) {
        auto r = reserve_free_name(*folder, "a.png");
        ASSERT_TRUE(r) << r.error();
        std::lock_guard lk(mu);
        EXPECT_TRUE(got.insert(r->name()).second) << r->name();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(got.size(), 128u);
  EXPECT_EQ(entries(tmp.path()).size(), 128u);
  EXPECT_TRUE(got.count("a.png"));
  EXPECT_TRUE(got.count("a (127).png"));
}

// The folder is swapped for a link to a refused folder after its path passed
// the tests: before it is opened, and while the file is being written.
class SwappedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(refused);
    fs::create_directories(saves);
    launch.trees.push_back(refused);
    launch.trees.push_back(fs::canonical(refused));
  }
  void TearDown() override { set_auto_save_hook_for_tests({}); }
  void swap() {
    fs::rename(saves, tmp / "moved");
    fs::create_symlink(refused, saves);
  }
  TempDir tmp;
  fs::path refused = tmp / "home/.config/systemd/user";
  fs::path saves = tmp / "saves";
  LaunchFolders launch;
};

TEST_F(SwappedFolder, BeforeTheFolderIsOpened) {
  for (const std::string sub : {"", "/new/deeper"}) {
    set_auto_save_hook_for_tests([&] { swap(); });
    auto r = reserve_auto_save_target(saves.string() + sub, "a.png", launch);
    set_auto_save_hook_for_tests({});
    ASSERT_FALSE(r) << sub << ": " << r->path;
    EXPECT_EQ(r.error().code_message(), "dir_refused: Nuvra does not save into that folder") << sub;
    EXPECT_TRUE(entries(refused).empty()) << sub;
    fs::remove(saves);
    fs::rename(tmp / "moved", saves);
  }
}

TEST_F(SwappedFolder, WhileTheFileIsWritten) {
  auto r = reserve_auto_save_target(saves.string(), "a.png", launch);
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_TRUE(confirm_auto_save_target(*r, launch)) << "nothing moved yet";
  swap();
  auto part = create_temp_part_file(r->folder, r->name);
  ASSERT_TRUE(part) << part.error();
  ASSERT_TRUE(part->write(bytes_of("PNG")));
  ASSERT_TRUE(part->commit());
  EXPECT_TRUE(entries(refused).empty());
  EXPECT_EQ(entries(tmp / "moved"), std::set<std::string>{"a.png"}) << "written where the folder was opened";
  auto confirmed = confirm_auto_save_target(*r, launch);
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error().code_message(), "dir_refused: Nuvra does not save into that folder");
  EXPECT_TRUE(entries(tmp / "moved").empty()) << "an answer naming the refused folder leaves no file behind";
  EXPECT_TRUE(entries(refused).empty());
}

TEST(AutoSaveTarget, NumberedNames) {
  EXPECT_EQ(numbered_name("a.png", 1), "a (1).png");
  EXPECT_EQ(numbered_name("archive.tar.gz", 2), "archive.tar (2).gz");
  EXPECT_EQ(numbered_name("noext", 3), "noext (3)");
}

}  // namespace
}  // namespace nuvra::local_files
