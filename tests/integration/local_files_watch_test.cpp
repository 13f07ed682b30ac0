// The watched folder through nuvra-headless, with real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "runtime/base64.h"
#include "support/headless_host.h"
#include "support/temp_dir.h"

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
  EXPECT_EQ(*base64_decode(r["bytes"].get<std::string>()), (std::vector<std::uint8_t>{'m', 'o', 'v', 'e', 'd'}));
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

}  // namespace
}  // namespace nuvra::test
