// Pickers and reading chosen media through nuvra-headless.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "runtime/base64.h"
#include "support/headless_host.h"
#include "support/temp_dir.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

// Checks how files become readable through read_local_media and what picking a folder records. A
// file counts as chosen when it comes from the open panel, a drop, the command line, a second
// launch or the watched folder; a picked folder is stored as a root, but the files in it stay
// unreadable. Tests send the panel answer or desktop event first, then make the call that depends
// on it. File contents come back as base64, which decoded_bytes undoes, giving a marker text on
// bad input so that the comparison fails with a clear value.
std::string decoded_bytes(const Json& answer) {
  auto b = rt::base64_decode(answer.at("bytes").get<std::string>());
  return b ? std::string(b->begin(), b->end()) : "<not base64>";
}

// Reads the file from disk on each call, so it shows what was stored and not what the host holds
// in memory. The file must exist, which is so only after something was recorded.
Json record(const HeadlessHost& h) { return Json::parse(read_file(h.data_dir() / "native-paths.json")); }

TEST(LocalFilesPick, PickDirectoryAnswersTheFolderAndStoresItCanonical) {
  HeadlessHost h;
  TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_symlink(tmp / "real", tmp / "link");

  // A null dialog stands for a cancelled panel: the answer is null and no record file is created.
  h.send({{"dialog", nullptr}});
  EXPECT_EQ(h.call("pick_directory")["ok"], nullptr);
  EXPECT_EQ(h.last_platform("dialog")["kind"], "folder");
  EXPECT_FALSE(fs::exists(h.data_dir() / "native-paths.json"));

  h.send({{"dialog", (tmp / "link").string()}});
  EXPECT_EQ(h.call("pick_directory")["ok"], (tmp / "link").string());  // as the panel gave it
  // The trailing slash is kept in the answer, but the stored path has none.
  h.send({{"dialog", (tmp / "real").string() + "/"}});
  EXPECT_EQ(h.call("pick_directory")["ok"], (tmp / "real").string() + "/");
  const auto canonical = fs::canonical(tmp / "real").string();
  // The link and the slashed path resolve to the same folder, so two picks leave a single root.
  EXPECT_EQ(record(h), Json::parse(R"({"version":1,"roots":[")" + canonical + R"("],"written":[]})"));

  h.send({{"dialog", (tmp / "missing").string()}});
  EXPECT_EQ(h.call("pick_directory")["ok"], (tmp / "missing").string());
  EXPECT_EQ(record(h)["roots"].size(), 1u);  // does not resolve: roots unchanged

  // A relative answer is an error, whereas the absolute but missing folder above was still
  // answered.
  h.send({{"dialog", "relative/folder"}});
  EXPECT_EQ(h.call("pick_directory")["error"], "URL is not a valid path");
}

TEST(LocalFilesPick, PickLocalMediaRegistersWhatThePanelGave) {
  HeadlessHost h;
  TempDir tmp;
  write_file(tmp / "a.png", "A");
  write_file(tmp / "b.mp4", "BB");

  h.send({{"dialog", nullptr}});
  // Cancelling gives an empty array here, where pick_directory gives null.
  EXPECT_EQ(h.call("pick_local_media")["ok"], Json::array());
  EXPECT_EQ(h.last_platform("dialog")["kind"], "open");

  // Four answers go in and three come out, in the same order: the relative one is dropped, while
  // gone.png is kept although it does not exist.
  h.send({{"dialog", Json::array({(tmp / "a.png").string(), (tmp / "gone.png").string(), "not/local",
                                  (tmp / "b.mp4").string()})}});
  EXPECT_EQ(h.call("pick_local_media", {{"multiple", true}})["ok"],
            Json::array({(tmp / "a.png").string(), (tmp / "gone.png").string(), (tmp / "b.mp4").string()}));
  EXPECT_EQ(h.last_platform("dialog")["kind"], "open-multiple");

  auto r = h.call("read_local_media", {{"path", (tmp / "b.mp4").string()}, {"maxBytes", 100}});
  EXPECT_EQ(decoded_bytes(r), "BB");
}

TEST(LocalFilesPick, ReadLocalMediaRules) {
  HeadlessHost h;
  TempDir tmp;
  write_file(tmp / "empty", "");
  write_file(tmp / "one", "1");
  write_file(tmp / "ten", "0123456789");
  // Present when it is dropped and removed before the read, to test a chosen file that has since
  // vanished.
  write_file(tmp / "deleted", "d");
  write_file(tmp / "root/not-chosen.png", "n");
  {
    // 600 MiB, sparse: the size alone decides.
    int fd = ::open((tmp / "big.mp4").c_str(), O_CREAT | O_WRONLY, 0644);
    // 600 MiB is above the fixed ceiling of 536870912 bytes (512 MiB), and the sparse file takes
    // almost no disk space.
    ASSERT_EQ(::ftruncate(fd, 600ll << 20), 0);
    ::close(fd);
  }
  fs::create_symlink(tmp / "ten", tmp / "ten-link");
  // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the call.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  h.send({{"desktop", "drop"},
          {"paths", Json::array({(tmp / "empty").string(), (tmp / "one").string(), (tmp / "ten").string(),
                                 (tmp / "deleted").string(), (tmp / "big.mp4").string(), (tmp / "fifo").string(),
                                 "/dev/zero"})}});
  // Picking the folder makes it a root, yet root/not-chosen.png is still refused below: a root
  // does not make its files readable.
  h.send({{"dialog", (tmp / "root").string()}});
  ASSERT_TRUE(h.call("pick_directory").contains("ok"));
  // Must come after the drop. The path then no longer resolves, and the case expects
  // not_registered and not the io error.
  fs::remove(tmp / "deleted");

  const Json unreadable = {{"code", "io"}, {"message", "could not read the file"}};
  auto not_chosen = Json{{"code", "not_registered"}, {"message", "that file was not chosen in this session"}};
  struct Case {
    std::string path;
    // The limit is inclusive: the ten-byte file passes with 10 and fails with 9, and an empty file
    // passes with 0. A larger value than the fixed ceiling does not lift it, so 1 << 40 still
    // reports 536870912.
    Json max;
    Json error;         // null: success
    std::string bytes;  // on success
  };
  const std::vector<Case> cases = {
      {(tmp / "empty").string(), 0, nullptr, ""},
      {(tmp / "one").string(), 0, {{"code", "too_large"}, {"message", "larger than 0 bytes"}}, ""},
      {(tmp / "ten").string(), 10, nullptr, "0123456789"},
      {(tmp / "ten").string(), 9, {{"code", "too_large"}, {"message", "larger than 9 bytes"}}, ""},
      {(tmp / "ten-link").string(), 10, nullptr, "0123456789"},  // the link resolves to a chosen file
      {(tmp / "big.mp4").string(), 1ull << 40, {{"code", "too_large"}, {"message", "larger than 536870912 bytes"}}, ""},
      {(tmp / "deleted").string(), 10, not_chosen, ""},
      {(tmp / "root/not-chosen.png").string(), 10, not_chosen, ""},
      {"ten", 10, not_chosen, ""},
      {"", 10, not_chosen, ""},
      // Before anything is read, and without waiting for a writer.
      {(tmp / "fifo").string(), 10, unreadable, ""},
      {"/dev/zero", 1ull << 40, unreadable, ""},
  };
  for (const auto& c : cases) {
    // The time limit turns a read that blocks on the pipe, or runs on through /dev/zero, into a
    // failure.
    auto r = h.call("read_local_media", {{"path", c.path}, {"maxBytes", c.max}}, 30s);
    if (c.error.is_null()) {
      ASSERT_TRUE(r.contains("bytes")) << c.path << ": " << r.dump();
      EXPECT_EQ(decoded_bytes(r), c.bytes) << c.path;
    } else {
      EXPECT_EQ(r["error"], c.error) << c.path;
    }
  }
  // The argument reader refuses what is not an unsigned integer.
  for (const Json& bad : {Json(-1), Json(1.5), Json("10")}) {
    // The file is chosen and small enough, so only the bad maxBytes can cause the error, and the
    // text must name that argument.
    auto r = h.call("read_local_media", {{"path", (tmp / "ten").string()}, {"maxBytes", bad}});
    ASSERT_TRUE(r["error"].is_string()) << r.dump();
    EXPECT_NE(r["error"].get<std::string>().find("maxBytes"), std::string::npos) << r.dump();
  }
  // maxBytes has no default: leaving it out is an error too.
  auto missing = h.call("read_local_media", {{"path", (tmp / "ten").string()}});
  EXPECT_TRUE(missing["error"].is_string()) << missing.dump();
}

TEST(LocalFilesPick, SecondLaunchAndCommandLineFilesAreChosen) {
  TempDir tmp;
  write_file(tmp / "arg.png", "argv");
  write_file(tmp / "second.png", "second");
  HeadlessHost::Options o;
  // The file is named at start, so it is chosen without a pick or a drop.
  o.args = {(tmp / "arg.png").string()};
  HeadlessHost h(o);
  auto r = h.call("read_local_media", {{"path", (tmp / "arg.png").string()}, {"maxBytes", 100}});
  EXPECT_EQ(decoded_bytes(r), "argv");
  // The list begins with the program name, as argv does, and the file follows it.
  h.send({{"desktop", "second-launch"}, {"args", Json::array({"nuvra", (tmp / "second.png").string()})}, {"cwd", "/"}});
  // The second launch is handled on the main loop before the next call.
  r = h.call("read_local_media", {{"path", (tmp / "second.png").string()}, {"maxBytes", 100}});
  EXPECT_EQ(decoded_bytes(r), "second");
}

// The page's own events reach windows only: it cannot pose as a second
// launch (or the tray, or the shortcut) to have any file it names chosen.
TEST(LocalFilesPick, AnEventFromThePageIsNoSecondLaunch) {
  HeadlessHost h;
  TempDir tmp;
  write_file(tmp / "secret.txt", "secret");
  // Has the same shape as the args and cwd of the real second launch in the test above, so only
  // where it comes from can make the difference.
  const Json forged = {{"args", Json::array({"nuvra", (tmp / "secret.txt").string()})}, {"cwd", "/"}};
  for (const char* cmd : {"plugin:event|emit", "plugin:event|emit_to"}) {
    auto r = h.call(cmd, {{"event", "single-instance://second-launch"}, {"payload", forged}});
    EXPECT_EQ(r["ok"], nullptr) << r.dump();
  }
  // Waiting for the event first means the refusal below is checked after the forged event went
  // through, not before it had a chance to act.
  auto seen = h.wait_for([](const Json& j) { return j.value("event", "") == "single-instance://second-launch"; });
  EXPECT_TRUE(seen) << "the event still reaches the windows";
  auto r = h.call("read_local_media", {{"path", (tmp / "secret.txt").string()}, {"maxBytes", 100}});
  EXPECT_EQ(r["error"],
            Json::parse(R"({"code":"not_registered","message":"that file was not chosen in this session"})"))
      << r.dump();
  const auto lines = h.lines();
  // The forged launch must not lead the host to announce files to open either.
  EXPECT_TRUE(
      std::none_of(lines.begin(), lines.end(), [](const Json& j) { return j.value("event", "") == "os-open-files"; }));
}

// Past 4096 chosen files, a new choice pushes out the least recently chosen
// one: what a pick answers, a drop brings and the watched folder announces
// can always be read.
TEST(LocalFilesPick, TheNewestChoiceIsReadableAfter4200) {
  HeadlessHost h;
  TempDir tmp;
  Json many = Json::array();
  // 4200 files are 104 more than the 4096 kept, so the drop alone already pushes out its earliest
  // entries, m0 among them.
  for (int i = 0; i < 4200; ++i) {
    const fs::path p = tmp / "many" / ("m" + std::to_string(i) + ".png");
    write_file(p, "m");
    many.push_back(p.string());
  }
  h.send({{"desktop", "drop"}, {"paths", many}});
  // These are chosen after the list is full, so each can stay readable only if an older entry
  // makes room.
  write_file(tmp / "picked.png", "picked");
  write_file(tmp / "dropped.png", "dropped");
  fs::create_directories(tmp / "watched");

  h.send({{"dialog", (tmp / "picked.png").string()}});
  EXPECT_EQ(h.call("pick_local_media")["ok"], Json::array({(tmp / "picked.png").string()}));
  h.send({{"desktop", "drop"}, {"paths", Json::array({(tmp / "dropped.png").string()})}});
  ASSERT_EQ(h.call("set_watch_folder", {{"path", (tmp / "watched").string()}})["ok"], nullptr);
  // Written after the watch is set, so that it turns up as a new file. The read has to wait for
  // the watched-file event, which announces it.
  write_file(tmp / "watched" / "new.png", "watched");
  ASSERT_TRUE(h.wait_event("watched-file", 60s));

  auto read = [&](const fs::path& p) { return h.call("read_local_media", {{"path", p.string()}, {"maxBytes", 100}}); };
  EXPECT_EQ(decoded_bytes(read(tmp / "picked.png")), "picked");
  EXPECT_EQ(decoded_bytes(read(tmp / "dropped.png")), "dropped");
  EXPECT_EQ(decoded_bytes(read(tmp / "watched" / "new.png")), "watched");
  // The last file of the big drop is still among the newest 4096, while the first one is gone.
  EXPECT_EQ(decoded_bytes(read(many.back().get<std::string>())), "m");
  EXPECT_EQ(read(many.front().get<std::string>())["error"]["code"], "not_registered") << "the least recent went";
}

}  // namespace
}  // namespace nuvra::test
