// The watched folder through nuvra-headless, with real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "runtime/base64.h"
#include "support/headless_host.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> watched_files(const HeadlessHost& h) {
  std::vector<std::string> out;
  for (const auto& l : h.lines()) {
    if (l.value("event", "") == "watched-file") {
      EXPECT_EQ(l["to"], "main");
      out.push_back(l["payload"].get<std::string>());
    }
  }
  return out;
}

TEST(LocalFilesWatch, NewFilesAreChosenAndAnnounced) {
  HeadlessHost h;
  TempDir watched, outside;
  fs::create_directories(watched / "sub");
  write_file(outside / "moved.png", "moved");
  EXPECT_EQ(h.call("set_watch_folder", {{"path", watched.path().string()}})["ok"], nullptr);
  // The same folder again: still one watcher, so one event per file.
  EXPECT_EQ(h.call("set_watch_folder", {{"path", watched.path().string()}})["ok"], nullptr);

  write_file(watched / "new.png", "new");
  write_file(watched / "empty.png", "");
  write_file(watched / ".new.png.00000000000000000000000000000000.nuvra-part", "part");
  write_file(watched / "sub/inner.png", "inner");
  fs::create_directories(watched / "folder");
  fs::rename(outside / "moved.png", watched / "moved.png");

  // Both files settle in their own time; then give any wrong third a moment.
  std::size_t seen = 0;
  ASSERT_TRUE(h.wait_for([&](const Json& j) { return j.value("event", "") == "watched-file" && ++seen == 2; }, 30s));
  std::this_thread::sleep_for(1000ms);
  auto got = watched_files(h);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{(watched / "moved.png").string(), (watched / "new.png").string()}));

  auto r = h.call("read_local_media", {{"path", (watched / "moved.png").string()}, {"maxBytes", 100}});
  ASSERT_TRUE(r.contains("bytes")) << r.dump();
  EXPECT_EQ(*rt::base64_decode(r["bytes"].get<std::string>()), (std::vector<std::uint8_t>{'m', 'o', 'v', 'e', 'd'}));
  EXPECT_EQ(
      h.call("read_local_media", {{"path", (watched / "empty.png").string()}, {"maxBytes", 100}})["error"]["code"],
      "not_registered");
}

TEST(LocalFilesWatch, StoppingAndRefusals) {
  HeadlessHost h;
  TempDir watched;
  write_file(watched / "file.txt", "x");
  struct Case {
    Json args;
    Json answer;
  };
  const std::string file = (watched / "file.txt").string();
  const std::vector<Case> cases = {
      {{{"path", " "}}, {{"ok", nullptr}}},
      {{{"path", nullptr}}, {{"ok", nullptr}}},
      {Json::object(), {{"ok", nullptr}}},
      {{{"path", ""}}, {{"ok", nullptr}}},
      {{{"path", file}}, {{"error", "not a folder: " + file}}},
      {{{"path", " " + watched.path().string()}}, {{"error", "not a folder:  " + watched.path().string()}}},
  };
  for (const auto& c : cases) {
    // Every call first stops the current watch, whatever it answers.
    ASSERT_EQ(h.call("set_watch_folder", {{"path", watched.path().string()}})["ok"], nullptr);
    auto r = h.call("set_watch_folder", c.args);
    r.erase("call");
    EXPECT_EQ(r, c.answer) << c.args.dump();
  }
  EXPECT_EQ(h.call("set_watch_folder", {{"path", 5}})["error"],
            "invalid args `path` for command `set_watch_folder`: invalid type: integer `5`, expected a string");
  write_file(watched / "after-stop.png", "x");
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(watched_files(h).empty());
}

// Every new file in a watched folder becomes readable to the page, so the
// root, the system's folders, the home and its hidden folders are refused;
// ordinary folders are watched.
TEST(LocalFilesWatch, SystemHomeAndHiddenFoldersAreRefused) {
  HeadlessHost h;
  const fs::path home = h.home();
  for (const char* d : {".ssh", ".gnupg", ".config/autostart", "Downloads", "Pictures/2024"}) {
    fs::create_directories(home / d);
  }
  const Json refused = {{"error", "Nuvra does not watch that folder"}};
  const std::vector<std::pair<fs::path, Json>> cases = {
      {"/", refused},
      {"/etc", refused},
      {"/usr/share", refused},
      {"/proc", refused},
      {"/dev", refused},
      {home, refused},
      {home / ".ssh", refused},
      {home / ".gnupg", refused},
      {home / ".config", refused},
      {home / ".config/autostart", refused},
      {home / ".local/share", refused},
      {home / "Pictures/2024", {{"ok", nullptr}}},
      {home / "Downloads", {{"ok", nullptr}}},
  };
  for (const auto& [folder, answer] : cases) {
    fs::create_directories(folder);
    auto r = h.call("set_watch_folder", {{"path", folder.string()}});
    r.erase("call");
    EXPECT_EQ(r, answer) << folder;
  }
  // Downloads is watched now. A link to a key there is not delivered; the
  // file after it is (one worker settles files in their order of arrival).
  write_file(home / ".ssh/id_test", "KEY");
  fs::create_symlink(home / ".ssh/id_test", home / "Downloads/key.png");
  write_file(home / "Downloads/photo.png", "photo");
  ASSERT_TRUE(h.wait_event("watched-file", 30s));
  EXPECT_EQ(watched_files(h), std::vector<std::string>{(home / "Downloads/photo.png").string()});
  auto key = h.call("read_local_media", {{"path", (home / ".ssh/id_test").string()}, {"maxBytes", 100}});
  EXPECT_EQ(key["error"]["code"], "not_registered") << key.dump();

  // A refused folder leaves nothing watched.
  EXPECT_EQ(h.call("set_watch_folder", {{"path", (home / ".ssh").string()}})["error"],
            "Nuvra does not watch that folder");
  write_file(home / "Downloads/late.png", "late");
  write_file(home / ".ssh/id_late", "KEY");
  ASSERT_EQ(h.call("set_watch_folder", {{"path", (home / "Pictures").string()}})["ok"], nullptr);
  write_file(home / "Pictures/marker.png", "m");
  std::size_t seen = 0;
  ASSERT_TRUE(h.wait_for([&](const Json& j) { return j.value("event", "") == "watched-file" && ++seen == 2; }, 30s));
  EXPECT_EQ(watched_files(h), (std::vector<std::string>{(home / "Downloads/photo.png").string(),
                                                        (home / "Pictures/marker.png").string()}));
}

std::size_t announced(const HeadlessHost& h, const fs::path& p) {
  return h.count([&](const Json& l) { return l.value("event", "") == "watched-file" && l["payload"] == p.string(); });
}

// The watch follows the folder's path: removed and made again, as a tool
// that cleans its output folder does, the folder's next new file is
// announced and readable.
TEST(LocalFilesWatch, AFolderMadeAgainIsWatchedAgain) {
  HeadlessHost h;
  TempDir tmp;
  const fs::path watched = tmp / "out";
  fs::create_directory(watched);
  ASSERT_EQ(h.call("set_watch_folder", {{"path", watched.string()}})["ok"], nullptr);
  fs::remove_all(watched);
  fs::create_directory(watched);
  write_file(watched / "next.png", "next");
  ASSERT_TRUE(eventually([&] { return announced(h, watched / "next.png") == 1; }, 60s));
  auto r = h.call("read_local_media", {{"path", (watched / "next.png").string()}, {"maxBytes", 100}});
  ASSERT_TRUE(r.contains("bytes")) << r.dump();
  EXPECT_EQ(*rt::base64_decode(r["bytes"].get<std::string>()), (std::vector<std::uint8_t>{'n', 'e', 'x', 't'}));
}

// More new files at once than the settling queue holds: each is announced,
// once.
TEST(LocalFilesWatch, ABurstOf6000FilesIsAnnouncedOnceEach) {
  HeadlessHost h;
  TempDir watched;
  ASSERT_EQ(h.call("set_watch_folder", {{"path", watched.path().string()}})["ok"], nullptr);
  constexpr std::size_t kFiles = 6000;
  for (std::size_t i = 0; i < kFiles; ++i) write_file(watched / ("burst-" + std::to_string(i) + ".png"), "b");
  auto events = [&] { return watched_files(h).size(); };
  ASSERT_TRUE(eventually([&] { return events() >= kFiles; }, 120s)) << events();
  // Settled in their order of arrival: once this one is in, so is every other.
  write_file(watched / "last.png", "l");
  ASSERT_TRUE(eventually([&] { return announced(h, watched / "last.png") == 1; }, 60s));
  auto got = watched_files(h);
  EXPECT_EQ(got.size(), kFiles + 1);
  std::set<std::string> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), kFiles + 1);
  for (std::size_t i = 0; i < kFiles; i += 997) {
    EXPECT_TRUE(distinct.contains((watched / ("burst-" + std::to_string(i) + ".png")).string())) << i;
  }
}

}  // namespace
}  // namespace nuvra::test
