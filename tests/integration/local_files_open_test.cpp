// open_path and reveal_in_folder through nuvra-headless.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/headless_host.h"
#include "support/temp_dir.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

// Drives a headless host through its JSON lines and checks which paths open_path lets through,
// what it then hands the platform, and how reveal_in_folder differs. The open_path tests send a
// dialog answer and then call pick_directory or save_bytes, because a path opens only once its
// folder was picked, was saved into, or is the data folder present at start. Effects are read back
// from the recorded platform lines: platform_lines counts one kind, so a count taken before a call
// shows whether that call reached the platform, and last_platform gives the newest line to
// compare.
std::size_t platform_lines(const HeadlessHost& h, const std::string& kind) {
  return h.count([&](const Json& l) { return l.value("platform", "") == kind; });
}

// Later matches overwrite earlier ones, so the newest line wins. With no match the result stays a
// null Json, and looking up a key in it gives null.
Json last_platform(const HeadlessHost& h, const std::string& kind) {
  Json found;
  for (const auto& l : h.lines()) {
    if (l.value("platform", "") == kind) found = l;
  }
  return found;
}

TEST(LocalFilesOpen, OpenPathPolicy) {
  TempDir home;
  fs::create_directories(home / ".local/share/com.nuvra.shell");  // the data folder exists at start
  HeadlessHost::Options o;
  o.home = home.path();
  HeadlessHost h(o);
  TempDir tmp;
  write_file(tmp / "root/a.png", "a");
  write_file(tmp / "root/IMAGE.PNG", "a");
  write_file(tmp / "root/tool.sh", "#!/bin/sh");
  write_file(tmp / "root/noext", "x");
  write_file(tmp / "root/sub/deep.pdf", "x");
  write_file(tmp / "outside/secret.txt", "s");
  write_file(tmp / "outside/dropped.png", "d");
  write_file(tmp / "saves/inner/saved.png", "s");
  write_file(h.data_dir() / "data.json", "{}");
  // The link sits inside the picked folder but its target does not, which separates a check on the
  // resolved path from one on the spelled path.
  fs::create_symlink(tmp / "outside/secret.txt", tmp / "root/escape.txt");
  h.send({{"dialog", (tmp / "root").string()}});
  ASSERT_TRUE(h.call("pick_directory").contains("ok"));
  // Saving here makes saves/inner openable along with the file, while its parent saves stays
  // refused, as the cases below expect.
  h.send({{"dialog", (tmp / "saves/inner/saved.png").string()}});
  ASSERT_TRUE(h.call_raw("save_bytes", "s").contains("ok"));
  h.send({{"desktop", "drop"}, {"paths", Json::array({(tmp / "outside/dropped.png").string()})}});

  const Json outside = command_error("outside_roots", "that path is outside the allowed folders");
  const Json refused = command_error("type_refused", "Nuvra opens only media and documents");
  struct Case {
    std::string path;
    // Null leaves the argument out, so the default is tested; true and false are sent as they are.
    Json reveal;
    Json error;  // null: opened (or revealed)
  };
  const std::string t = tmp.path().string();
  const std::vector<Case> cases = {
      {t + "/root/a.png", nullptr, nullptr},
      {t + "/root/IMAGE.PNG", false, nullptr},
      {t + "/root", nullptr, nullptr},  // a folder: no type test
      {t + "/root/sub/deep.pdf", nullptr, nullptr},
      {t + "/root/./sub/../a.png", nullptr, nullptr},
      {t + "/root/tool.sh", nullptr, refused},
      {t + "/root/noext", nullptr, refused},
      {t + "/root/tool.sh", true, nullptr},
      {t + "/root/escape.txt", nullptr, outside},  // the link's target counts
      {t + "/saves/inner/saved.png", nullptr, nullptr},
      {t + "/saves/inner", nullptr, nullptr},
      {t + "/saves", nullptr, outside},
      {t + "/outside/dropped.png", nullptr, outside},  // chosen, but not a place to open from
      {h.data_dir().string() + "/data.json", nullptr, nullptr},
      {t + "/root/missing.png", nullptr, outside},
      {"root/a.png", nullptr, outside},
      {"", nullptr, outside},
  };
  for (const auto& c : cases) {
    // Taken afresh for each case, since the host's lines pile up over the whole table.
    const auto opens = platform_lines(h, "open"), reveals = platform_lines(h, "reveal");
    Json args = {{"path", c.path}};
    if (!c.reveal.is_null()) args["reveal"] = c.reveal;
    auto r = h.call("open_path", args);
    if (!c.error.is_null()) {
      EXPECT_EQ(r["error"], c.error) << c.path;
      // A refused path must reach the platform neither as an open nor as a reveal, so the sum of
      // both counts stays put.
      EXPECT_EQ(platform_lines(h, "open") + platform_lines(h, "reveal"), opens + reveals) << c.path;
      continue;
    }
    EXPECT_EQ(r["ok"], nullptr) << c.path << r.dump();
    // The platform is given the resolved path: root/./sub/../a.png arrives as root/a.png.
    const auto canonical = fs::canonical(c.path).string();
    if (c.reveal == true) {
      ASSERT_EQ(platform_lines(h, "reveal"), reveals + 1) << c.path;
      EXPECT_EQ(last_platform(h, "reveal")["path"], canonical);
    } else {
      ASSERT_EQ(platform_lines(h, "open"), opens + 1) << c.path;
      EXPECT_EQ(last_platform(h, "open")["uri"], "file://" + canonical);
    }
  }
  // A reveal that is not a boolean is answered with a plain string, although the path itself would
  // open.
  EXPECT_TRUE(h.call("open_path", {{"path", t + "/root/a.png"}, {"reveal", "yes"}})["error"].is_string());
}

TEST(LocalFilesOpen, DataFolderThatDidNotExistAtStartStaysRefused) {
  HeadlessHost h;  // a fresh home: no data folder yet
  TempDir tmp;
  // The host started without a data folder, so this save creates it too late for it to count as a
  // place to open from.
  h.send({{"dialog", (tmp / "x.png").string()}});
  ASSERT_TRUE(h.call_raw("save_bytes", "x").contains("ok"));  // creates the data folder for the record
  ASSERT_TRUE(fs::exists(h.data_dir() / "native-paths.json"));
  // The file exists, as just asserted, so the refusal comes from the folder rule and not from a
  // missing path.
  EXPECT_EQ(h.call("open_path", {{"path", (h.data_dir() / "native-paths.json").string()}})["error"],
            command_error("outside_roots", "that path is outside the allowed folders"));
}

TEST(LocalFilesOpen, OpenedUrisEncodeEveryUnusualByte) {
  HeadlessHost h;
  TempDir tmp;
  // The accented letter is two UTF-8 bytes, C3 and A9, and each is escaped on its own, giving
  // %C3%A9.
  write_file(tmp / "root/a b#%?\xc3\xa9.png", "x");
  h.send({{"dialog", (tmp / "root").string()}});
  ASSERT_TRUE(h.call("pick_directory").contains("ok"));
  ASSERT_EQ(h.call("open_path", {{"path", (tmp / "root/a b#%?\xc3\xa9.png").string()}})["ok"], nullptr);
  EXPECT_EQ(last_platform(h, "open")["uri"],
            "file://" + fs::canonical(tmp / "root").string() + "/a%20b%23%25%3F%C3%A9.png");
}

// No folder is picked and the file is a script, yet the reveal works: neither the folder rule nor
// the type rule of open_path applies.
TEST(LocalFilesOpen, RevealInFolderNeedsOnlyAnExistingPath) {
  HeadlessHost h;
  TempDir tmp;
  write_file(tmp / "anything.sh", "x");
  fs::create_symlink(tmp / "anything.sh", tmp / "link");
  EXPECT_EQ(h.call("reveal_in_folder", {{"path", (tmp / "link").string()}})["ok"], nullptr);
  EXPECT_EQ(last_platform(h, "reveal")["path"], fs::canonical(tmp / "anything.sh").string());
  EXPECT_EQ(h.call("reveal_in_folder", {{"path", (tmp / "missing").string()}})["error"],
            "No such file or directory (os error 2)");
  // A regular file stands where a folder is needed, so the system reports error 20 and not the
  // error 2 of a missing name.
  EXPECT_EQ(h.call("reveal_in_folder", {{"path", (tmp / "anything.sh/x").string()}})["error"],
            "Not a directory (os error 20)");
  // Only the first call reached the platform; the two failures added no reveal line.
  EXPECT_EQ(platform_lines(h, "reveal"), 1u);
}

}  // namespace
}  // namespace nuvra::test
