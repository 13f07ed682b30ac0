// Start-up of nuvra-headless: what the setup reports, the reveal fallback,
// the files named on the command line and the shortcut diagnostic.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/headless_host.h"
#include "support/swapped_file.h"
#include "support/wait.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

// Reads through value() with defaults, so a line that lacks one of these keys compares unequal
// instead of being indexed at a key it does not have.
bool is_window_op(const Json& j, const char* op) {
  return j.value("platform", "") == "window" && j.value("label", "") == "main" && j.value("op", "") == op;
}

TEST(ShellStartup, ReportsAHiddenWindowTheTrayTheBackgroundAndTheShortcutBeforeReady) {
  HeadlessHost host;
  // Waiting for the shortcut line first means the snapshot taken next already holds the start-up
  // lines checked below.
  ASSERT_TRUE(host.wait_platform("shortcut"));
  auto lines = host.lines();
  std::vector<std::string> order;
  for (const auto& j : lines) {
    // An entry is the platform name, a space and the "of" field. Lines without "of" keep the
    // trailing space, so the tray gives "tray " and the webview's background gives "background
    // webview".
    if (j.contains("platform")) order.push_back(j["platform"].get<std::string>() + " " + j.value("of", ""));
    if (j.contains("ready")) order.push_back("ready");
  }
  // Guards the range below: begin() + 5 would run past the end of a shorter list.
  ASSERT_GE(order.size(), 5u);
  // The background goes on the window first, then on its webview.
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5),
            (std::vector<std::string>{"window ", "tray ", "background window", "background webview", "ready"}));
  // This is the first raw line, not the first entry of order, which skips lines of other kinds.
  // The window's creation therefore has to be the very first thing reported.
  const Json& win = lines[0];
  EXPECT_EQ(win["op"], "create");
  EXPECT_EQ(win["label"], "main");
  EXPECT_EQ(win["visible"], false);
  EXPECT_EQ(win["decorations"], false);
  EXPECT_EQ(win["width"], 1320);
  EXPECT_EQ(win["height"], 840);
  EXPECT_EQ(win["url"], "index.html");
  auto tray = *host.wait_platform("tray");
  EXPECT_EQ(tray["id"], "nuvra-tray");
  EXPECT_EQ(tray["tooltip"], "Nuvra");
  EXPECT_EQ(tray["menuOnLeftClick"], false);
  EXPECT_EQ(tray["iconBytes"], 4096);
  EXPECT_EQ(tray["menu"], Json::parse(R"([{"id":"open","text":"Open Nuvra"},{"id":"generate","text":"Quick Generate"},
                                          {"separator":true},{"id":"quit","text":"Quit Nuvra"}])"));
  EXPECT_EQ((*host.wait_platform("background"))["rgba"], Json::parse("[9,9,13,255]"));
  EXPECT_EQ((*host.wait_platform("shortcut"))["accelerator"], "CmdOrCtrl+Shift+P");
  // A shortcut that could not be taken would leave a line here, as the taken-shortcut test below
  // shows.
  EXPECT_EQ(host.stderr_text(), "");
}

TEST(ShellStartup, TheBackgroundIsWhiteUnderALightOrUnreadableAppearance) {
  for (const char* ap : {"light", "unreadable"}) {
    HeadlessHost host(HeadlessHost::Options{.env = {{"NUVRA_HEADLESS_APPEARANCE", ap}}});
    // The webview's background is the second of the two reported, so once it is seen the count
    // below can find both.
    ASSERT_TRUE(host.wait_for([](const Json& j) { return j.value("of", "") == "webview"; }));
    auto backgrounds = host.count([](const Json& j) {
      return j.value("platform", "") == "background" && j["rgba"] == Json::parse("[255,255,255,255]");
    });
    // One for the window and one for its webview; a single white one would mean the two disagree.
    EXPECT_EQ(backgrounds, 2u) << ap;
  }
}

TEST(ShellStartup, AppReadyRevealsTheWindowAtOnceAndTheFallbackDoesNotShowItAgain) {
  HeadlessHost host;
  auto a = host.call("app_ready");
  EXPECT_TRUE(a["ok"].is_null());
  ASSERT_TRUE(host.wait_for([](const Json& j) { return is_window_op(j, "show"); }, 2s));
  ASSERT_TRUE(host.wait_for([](const Json& j) { return is_window_op(j, "focus"); }, 2s));
  // Outlasts the fallback's delay of about three seconds, so a second show would be on record
  // before the count.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(host.count([](const Json& j) { return is_window_op(j, "show"); }), 1u);
  EXPECT_TRUE(host.call("plugin:window|is_visible")["ok"].get<bool>());
}

TEST(ShellStartup, WithoutAppReadyTheWindowIsShownAfterAboutThreeSeconds) {
  HeadlessHost host;
  // Still hidden a moment after start-up...
  std::this_thread::sleep_for(1s);
  // Checked from both sides: the window's own answer says hidden, and the record holds no show
  // operation.
  EXPECT_FALSE(host.call("plugin:window|is_visible")["ok"].get<bool>());
  EXPECT_EQ(host.count([](const Json& j) { return is_window_op(j, "show"); }), 0u);
  // ...then revealed by the fallback: shown and focused, not unminimized.
  ASSERT_TRUE(host.wait_for([](const Json& j) { return is_window_op(j, "focus"); }, 10s));
  EXPECT_TRUE(host.call("plugin:window|is_visible")["ok"].get<bool>());
  EXPECT_EQ(host.count([](const Json& j) { return is_window_op(j, "unminimize"); }), 0u);
}

// An earlier app_ready does not switch the fallback off; it acts on whether the window is visible
// when its time comes.
TEST(ShellStartup, AWindowHiddenAgainIsShownByTheFallback) {
  HeadlessHost host;
  host.call("app_ready");
  host.call("hide_main_window");
  EXPECT_FALSE(host.call("plugin:window|is_visible")["ok"].get<bool>());
  // The counter lives in the predicate, which turns true at the second show line it is given. The
  // first show comes from app_ready, the second from the fallback.
  ASSERT_TRUE(host.wait_for([n = 0](const Json& j) mutable { return is_window_op(j, "show") && ++n == 2; }, 10s));
}

TEST(ShellStartup, FilesOnTheCommandLineAreAnnouncedAfterAboutTwoAndAHalfSeconds) {
  TempDir home("nuvra-home");
  write_file(home / "clip one.mp4", "x");
  write_file(home / "b.png", "y");
  // This file exists, so its absence from the payload shows that a leading dash alone rules a name
  // out.
  write_file(home / "-dash.png", "z");
  fs::create_directories(home / "folder");
  // The link and b.png lead to the same file, yet both are expected: the link is announced under
  // its own path, not its target's, and is not merged with b.png.
  fs::create_symlink(home / "b.png", home / "link.png");
  HeadlessHost::Options opts;
  opts.home = home.path();
  // The host starts in its home folder, so relative names resolve there.
  opts.args = {"clip one.mp4", "--flag", "folder", "missing.png", "", "-dash.png", (home / "link.png").string(),
               "b.png"};
  // Taken before the host is constructed, so the time measured includes start-up as well as the
  // announcement's delay.
  auto started = std::chrono::steady_clock::now();
  HeadlessHost host(opts);
  auto ev = host.wait_event("os-open-files", 15s);
  ASSERT_TRUE(ev);
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 2s) << "announced too early for a page to be listening";
  EXPECT_EQ((*ev)["to"], "main");
  // Paths come out absolute and in command-line order. The flag, the folder, the missing name and
  // the dashed name drop out.
  EXPECT_EQ((*ev)["payload"],
            Json::array({(home / "clip one.mp4").string(), (home / "link.png").string(), (home / "b.png").string()}));
  // Gives a repeated announcement time to arrive before the events are counted.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(host.count([](const Json& j) { return j.value("event", "") == "os-open-files"; }), 1u);
}

TEST(ShellStartup, WithoutFilesNothingIsAnnounced) {
  TempDir home("nuvra-home");
  fs::create_directories(home / "folder");
  HeadlessHost host(HeadlessHost::Options{.args = {"folder", "-v"}, .home = home.path()});
  // Longer than the delay of about two and a half seconds, so silence here means nothing was
  // announced rather than not yet.
  EXPECT_FALSE(host.wait_event("os-open-files", 3500ms));
}

TEST(ShellStartup, ATakenShortcutWritesOneLineAndEverythingElseWorks) {
  HeadlessHost host(HeadlessHost::Options{.env = {{"NUVRA_HEADLESS_TAKEN_SHORTCUTS", "CmdOrCtrl+Shift+P"}}});
  // An ordinary command answered with ok shows that the host goes on serving calls after the
  // shortcut was refused.
  auto a = host.call("notify", {{"title", "t"}, {"body", "b"}});
  EXPECT_TRUE(a.contains("ok"));
  // Standard error is a separate stream from the answers, so its text is polled for rather than
  // expected at once.
  EXPECT_TRUE(eventually([&] { return !host.stderr_text().empty(); }));
  EXPECT_EQ(host.stderr_text(), "CmdOrCtrl+Shift+P is unavailable: the shortcut is held by another program\n");
  // The shortcut line reports success; a refused one must produce none.
  EXPECT_FALSE(host.wait_platform("shortcut", 500ms));
  EXPECT_EQ(host.quit(), 0);
}

TEST(ShellStartup, TheRecordIsReadNotWrittenAtStartUp) {
  TempDir home("nuvra-home");
  {
    // The inner block destroys this host before the record is looked for.
    HeadlessHost first(HeadlessHost::Options{.home = home.path()});
    first.call("app_ready");
  }
  auto record = home / ".local/share/com.nuvra.shell/native-paths.json";
  EXPECT_FALSE(fs::exists(record)) << "a first start creates no record";
  fs::create_directories(home / "roots/a");
  // One root exists and the other does not, so writing back the list as read would change the text
  // and fail the last comparison.
  const std::string text =
      R"({"version":1,"roots":[")" + (home / "roots/a").string() + R"(","/no/longer/there"],"written":[]})";
  write_file(record, text);
  HeadlessHost second(HeadlessHost::Options{.home = home.path()});
  second.call("app_ready");
  // Quitting before the file is read also catches a write made on the way out.
  EXPECT_EQ(second.quit(), 0);
  EXPECT_EQ(read_file(record), text) << "entries dropped on reading are not written back at start-up";
}

// The window-state file is read on the main loop at start-up: a link the user
// made is followed, and a FIFO, a device or a folder in its place reads as no
// state, at once; the program starts and answers.
TEST(ShellStartup, AWindowStateFileThatIsNotOneReadsAsNone) {
  for (auto how : kSwaps) {
    SCOPED_TRACE(swap_name(how));
    TempDir home;
    const fs::path state = home / ".config/com.nuvra.shell/.window-state.json";
    write_file(home / "elsewhere.json", R"({"main":{"width":900,"height":700}})");
    swap_file(state, how, home / "elsewhere.json");
    // Construction must not wait for ready here: a host stuck reading the FIFO would block the
    // test before it could release it.
    HeadlessHost host(HeadlessHost::Options{.home = home.path(), .wait_ready = false});
    // The result is kept and checked only after the release, so a stuck host is let go even when
    // ready did not come.
    auto ready = host.wait_for([](const Json& j) { return j.contains("ready"); }, 30s);
    release_fifo(state);  // only a faulty read waits there
    EXPECT_TRUE(ready);
    EXPECT_EQ(host.call("app_ready")["ok"], nullptr);
    EXPECT_EQ(host.quit(), 0);
  }
}

}  // namespace
}  // namespace nuvra::test
