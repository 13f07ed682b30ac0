// Start-up and desktop events of the real program: the hidden start and its
// reveal, app_ready, close requests, second launches, files and deep links
// on the command line, the global shortcut, the quit accelerator, restart
// and the window state kept between runs.
#include <cstdlib>
#include <fstream>

#include "e2e_fixture.h"
#include "x11_input.h"

namespace nuvra::test {
namespace {

using Clock = std::chrono::steady_clock;

// The base fixture starts no program, so a test calls start() with its own arguments before it
// uses state() or wait_state(). Second launches share the session and the home of the first, which
// is what lets them find it.
class DesktopEventsTest : public DesktopTest {
 protected:
  // A failed request answers with "error" in place of "ok" and comes back from here as a null
  // value.
  Json state() { return app().request({{"state", "main"}}).value("ok", Json()); }

  // Asks the program again every 50 ms. The deadline is checked between requests, so a slow answer
  // can overrun it. Running out of time gives false and leaves it to the caller whether the test
  // stops.
  bool wait_state(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds timeout = 30s) {
    auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      if (pred(state())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // A second launch in the same session and home: hands over and ends.
  RunResult second_launch(const std::vector<std::string>& args, const std::filesystem::path& cwd, Env extra = {}) {
    // Later assignments win: the session's variables come first, then the home's, then those of
    // the test.
    Env env = session_->env();
    for (auto& [k, v] : home_env(home())) env[k] = v;
    for (auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> argv{kE2eProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_to_end(argv, env, cwd, 30s);
  }
};

TEST_F(DesktopEventsTest, TheWindowStartsHiddenAndIsRevealedAfterThreeSeconds) {
  // Taken before the launch, so the measured time includes it. A slow machine can only lengthen
  // that time, which is why the test sets a lower bound on it and no tight upper one.
  auto started = Clock::now();
  start();
  Json first = state();
  EXPECT_EQ(first["visible"], false);
  EXPECT_EQ(first["decorated"], false);
  EXPECT_EQ(first["width"], 1320);
  EXPECT_EQ(first["height"], 840);
  ASSERT_TRUE(wait_state([](const Json& s) { return s["visible"] == true; }, 60s));
  auto shown_after = Clock::now() - started;
  EXPECT_GE(shown_after, 2500ms) << "revealed before the fallback's time";
  // Centred on the 1600 x 1000 screen, once the window manager's placement
  // has been reported (a window just mapped may still read 0, 0).
  EXPECT_TRUE(wait_state([](const Json& s) {
    // With these numbers the window belongs at 140, 80; two pixels either way are accepted, so x
    // may be 138 to 142 and y 78 to 82.
    return std::abs(s["x"].get<int>() - (1600 - 1320) / 2) <= 2 && std::abs(s["y"].get<int>() - (1000 - 840) / 2) <= 2;
  })) << state();

  // The fallback runs once (it showed the window): hide_main_window, twice,
  // answers null both times and the window stays hidden.
  ASSERT_TRUE(eventually("window.__e2e && window.__e2e.loaded"));
  // The script returns the second call's value. A rejection of the first would end the script
  // before it got there and fail the comparison too.
  EXPECT_EQ(
      app().eval("await __NUVRA__.invoke('hide_main_window'); return await __NUVRA__.invoke('hide_main_window');"),
      Json(nullptr));
  EXPECT_TRUE(wait_state([](const Json& s) { return s["visible"] == false; }));
}

TEST_F(DesktopEventsTest, AppReadyShowsTheWindowAtOnce) {
  start();
  ASSERT_TRUE(eventually("window.__e2e && window.__e2e.loaded"));
  // The clock starts once the page has loaded, so the 2 s cover the command and the polling but
  // not the start-up.
  auto before = Clock::now();
  EXPECT_EQ(app().eval("return await __NUVRA__.invoke('app_ready');"), Json(nullptr));
  ASSERT_TRUE(wait_state([](const Json& s) { return s["visible"] == true; }, 30s));
  EXPECT_LT(Clock::now() - before, 2s);
}

TEST_F(DesktopEventsTest, ACloseRequestKeepsTheWindowAndTellsEveryWindow) {
  start();
  ASSERT_TRUE(eventually("window.__e2e && window.__e2e.loaded"));
  app().eval("return await __NUVRA__.invoke('app_ready');");
  ASSERT_TRUE(wait_state([](const Json& s) { return s["visible"] == true; }));
  EXPECT_EQ(app().request({{"op", "close"}})["ok"], Json(nullptr));
  // This reads the program's report of what it emitted. That the event also arrived in the page is
  // checked separately, through the page's own list.
  auto ev = app().wait_event("close-requested");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["to"], "*");
  EXPECT_EQ((*ev)["payload"], Json(nullptr));
  ASSERT_TRUE(eventually("window.__e2e.events.some((e) => e.event === 'close-requested')"));
  EXPECT_EQ(state()["visible"], true);
  // The page's own close button path: the granted close command.
  app().eval("return await __NUVRA__.invoke('plugin:window|close');");
  // Two in total: one from the automation's close above and one from the command.
  ASSERT_TRUE(eventually("window.__e2e.events.filter((e) => e.event === 'close-requested').length === 2"));
  // The label list still names the window, so neither request destroyed it.
  EXPECT_EQ(app().request({{"labels", true}})["ok"], Json::parse(R"(["main"])"));
}

TEST_F(DesktopEventsTest, ASecondLaunchHandsItsFilesOverAndEnds) {
  start();
  ASSERT_TRUE(eventually("window.__e2e && window.__e2e.loaded"));
  TempDir work("nuvra-e2e-work");
  write_file(work / "clip one.mp4", "x");
  std::filesystem::create_directories(work / "folder");
  // Two of the five arguments come through. "-v" is an option, "folder" is a directory and
  // "missing.mp4" does not exist. "./clip one.mp4" is cleaned up to the same absolute path as the
  // first argument and is kept as a duplicate, so the payload holds that path twice.
  auto r = second_launch({"clip one.mp4", "-v", "folder", "missing.mp4", "./clip one.mp4"}, work.path());
  EXPECT_EQ(r.status, 0) << r.err;
  auto ev = app().wait_event("os-open-files");
  ASSERT_TRUE(ev);
  std::string abs = (work / "clip one.mp4").string();
  EXPECT_EQ((*ev)["payload"], Json::array({abs, abs})) << "relative names mean the second launch's folder";
  EXPECT_EQ((*ev)["to"], "main");
  EXPECT_TRUE(wait_state([](const Json& s) { return s["visible"] == true; }, 30s))
      << "a second launch shows the window";
  ASSERT_TRUE(eventually("window.__e2e.events.some((e) => e.event === 'os-open-files')"));

  // Without arguments it only shows the window.
  app().request({{"op", "hide"}});
  // The hidden state has to be seen before the launch, or the check after it could read the old
  // visible state.
  ASSERT_TRUE(wait_state([](const Json& s) { return s["visible"] == false; }));
  EXPECT_EQ(second_launch({}, work.path()).status, 0);
  EXPECT_TRUE(wait_state([](const Json& s) { return s["visible"] == true; }, 30s));
}

TEST_F(DesktopEventsTest, FilesAndDeepLinksOfTheFirstLaunch) {
  TempDir work("nuvra-e2e-work");
  write_file(work / "a.png", "png");
  write_file(work / "b.wav", "wav");
  auto started = Clock::now();
  // The arguments are sorted by kind: the URL goes out as a deep link, the two paths go out
  // together as one file event in their order on the command line, and "--flag" appears in
  // neither.
  start({.args = {(work / "a.png").string(), "nuvra://project/42?tab=edit", "--flag", (work / "b.wav").string()}});
  ASSERT_TRUE(eventually("window.__e2e && window.__e2e.loaded"));
  // The files are announced 2.5 s after start-up, whether or not the page is
  // listening by then; on a loaded machine the page may come later.
  const bool listening_in_time = Clock::now() - started < 2500ms;
  EXPECT_EQ(app().eval("return await __NUVRA__.invoke('plugin:deep-link|get_current');"),
            Json::parse(R"(["nuvra://project/42?tab=edit"])"));
  auto link = app().wait_event("deep-link");
  ASSERT_TRUE(link);
  EXPECT_EQ((*link)["payload"], "nuvra://project/42?tab=edit");
  auto files = app().wait_event("os-open-files", 60s);
  ASSERT_TRUE(files);
  // Half a second of slack below the 2.5 s. The clock began before the process did, so the launch
  // itself adds to the measured time.
  EXPECT_GE(Clock::now() - started, 2000ms);
  EXPECT_EQ((*files)["payload"], Json::array({(work / "a.png").string(), (work / "b.wav").string()}));
  // The clock started before the program, so a page that loaded within 2.5 s of it was listening
  // before the announcement. A later page may have missed the event, and then the program's report
  // above is the whole check.
  if (listening_in_time) {
    EXPECT_TRUE(eventually("window.__e2e.events.some((e) => e.event === 'os-open-files')"));
  }
}

TEST_F(DesktopEventsTest, DeepLinksOfASecondLaunch) {
  start();
  ASSERT_TRUE(eventually("window.__e2e && window.__e2e.loaded"));
  // Without a link on the command line the answer is null, not an empty list.
  EXPECT_EQ(app().eval("return await __NUVRA__.invoke('plugin:deep-link|get_current');"), Json(nullptr));
  auto r = second_launch({"nuvra://auth/callback?code=abc", "nuvra://second"}, home());
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(eventually("window.__e2e.events.some((e) => e.event === 'deep-link')"));
  EXPECT_EQ(app().eval("return window.__e2e.events.filter((e) => e.event === 'deep-link').map((e) => e.payload);"),
            Json::parse(R"(["nuvra://auth/callback?code=abc"])"))
      << "one event, with the first URL of the batch";
}

TEST_F(DesktopEventsTest, TheGlobalShortcutShowsTheWindowAndTellsThePage) {
  start();
  ASSERT_TRUE(eventually("window.__e2e && window.__e2e.loaded"));
  // A combination that could not be registered is reported on standard error. Checking that first
  // tells a failed registration from a key press that got lost.
  EXPECT_EQ(app().stderr_text().find("is unavailable"), std::string::npos) << app().stderr_text();
  // The keys enter at the X display. No app_ready was sent, so the shortcut has to work without
  // the window being shown or focused.
  ASSERT_TRUE(press_chord(session_->display(), {"Control_L", "Shift_L", "p"}));
  auto ev = app().wait_event("global-quick", 5s);
  ASSERT_TRUE(ev) << app().stderr_text();
  EXPECT_EQ((*ev)["to"], "main");
  EXPECT_TRUE(wait_state([](const Json& s) { return s["visible"] == true; }, 30s));

  // A second, independent instance (no session bus: no hand-over) finds the
  // combination taken and says so on standard error.
  TempDir other_home("nuvra-e2e-home2");
  // The unreachable bus and the separate home keep this instance from finding the first one, while
  // the shared X display makes both ask for the same key combination.
  DesktopApp other(*session_,
                   {.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}}, .home = other_home.path()});
  auto until = Clock::now() + 60s;
  while (other.stderr_text().find("is unavailable") == std::string::npos && Clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  // The loop above waits for the short text; the full wording, with the combination's name, is
  // compared here.
  EXPECT_NE(other.stderr_text().find("CmdOrCtrl+Shift+P is unavailable: "), std::string::npos) << other.stderr_text();
}

TEST_F(DesktopEventsTest, TheQuitAcceleratorEndsTheProgram) {
  start();
  ASSERT_TRUE(eventually("window.__e2e && window.__e2e.loaded"));
  app().eval("return await __NUVRA__.invoke('app_ready');");
  // Unlike the global shortcut, the accelerator belongs to the window, so the keys must wait until
  // it has the focus.
  ASSERT_TRUE(wait_state([](const Json& s) { return s["visible"] == true && s["focused"] == true; }));
  ASSERT_TRUE(press_chord(session_->display(), {"Control_L", "q"}));
  EXPECT_EQ(app().wait_exit(10s), 0);
}

TEST_F(DesktopEventsTest, TheWindowStateIsRestoredOnTheNextStart) {
  start();
  ASSERT_TRUE(eventually("window.__e2e && window.__e2e.loaded"));
  app().eval("return await __NUVRA__.invoke('app_ready');");
  ASSERT_TRUE(wait_state([](const Json& s) { return s["visible"] == true; }));
  app().request({{"geometry", {{"x", 210}, {"y", 140}, {"width", 1100}, {"height", 700}}}});
  // All four values must have been reported back before the program ends, because the saved file
  // is compared with them exactly.
  ASSERT_TRUE(wait_state([](const Json& s) {
    return s["width"] == 1100 && s["height"] == 700 && s["x"] == 210 && s["y"] == 140;
  })) << state();
  // The page ends the program through the process plugin.
  app().js("setTimeout(() => __NUVRA__.invoke('plugin:process|exit', { code: 0 }), 50); return null;");
  // The script's 50 ms timer lets it return null before the program goes away. The status is the
  // code handed to the command.
  EXPECT_EQ(app().wait_exit(10s), 0);
  auto file = home() / ".config/com.nuvra.shell/.window-state.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  Json saved = Json::parse(read_file(file));
  // The comparison covers the whole entry, so saving another field, such as the visibility, would
  // fail here.
  EXPECT_EQ(saved["main"],
            Json::parse(R"({"width":1100,"height":700,"x":210,"y":140,"maximized":false,"fullscreen":false})"));

  // The home directory is the same, which is how the saved file reaches this run. The first
  // program has to have ended by now, or the new one would hand over to it.
  start();
  Json s = state();
  EXPECT_EQ(s["visible"], false) << "visibility is not restored";
  EXPECT_EQ(s["width"], 1100);
  EXPECT_EQ(s["height"], 700);
  ASSERT_TRUE(eventually("window.__e2e && window.__e2e.loaded"));
  app().eval("return await __NUVRA__.invoke('app_ready');");
  ASSERT_TRUE(wait_state([](const Json& s) { return s["visible"] == true; }));
  // Size is checked while the window is hidden, but position after it is shown, since the window
  // manager has a say in the placement.
  EXPECT_TRUE(wait_state([](const Json& s) { return s["x"] == 210 && s["y"] == 140; })) << state();

  // Maximized on exit: maximized again, over the size it returns to.
  app().request({{"op", "maximize"}});
  ASSERT_TRUE(wait_state([](const Json& s) { return s["maximized"] == true; }));
  EXPECT_EQ(app().quit(), 0);
  saved = Json::parse(read_file(file));
  EXPECT_EQ(saved["main"]["maximized"], true);
  // The width kept is the one from before maximizing, so leaving the maximized state in a later
  // run can return to 1100 and not to the width of the screen.
  EXPECT_EQ(saved["main"]["width"], 1100);
  start();
  app().eval("return await __NUVRA__.invoke('app_ready');");
  EXPECT_TRUE(wait_state([](const Json& s) { return s["visible"] == true && s["maximized"] == true; })) << state();
}

TEST_F(DesktopEventsTest, RestartStartsTheProgramAgainAsTheOnlyInstance) {
  start({.args = {"nuvra://project/7"}});
  ASSERT_TRUE(eventually("window.__e2e && window.__e2e.loaded"));
  // Later than the script's own answer, which the restart would cut off.
  app().js("setTimeout(() => __NUVRA__.invoke('plugin:process|restart'), 50); return null;");
  // The same process image again: a second "ready".
  auto ready_count = [&] {
    // The report lines of both runs collect in one list. Lines without "ready" count as 0, so the
    // first start gives 1 and the restart makes it 2.
    int n = 0;
    for (const auto& l : app().lines()) n += l.value("ready", false) ? 1 : 0;
    return n;
  };
  // Reaching the deadline does not fail by itself; the exact count after the loop does, and it
  // prints the program's errors.
  auto until = Clock::now() + 60s;
  while (ready_count() < 2 && Clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(ready_count(), 2) << app().stderr_text();
  ASSERT_TRUE(eventually("window.__e2e && window.__e2e.loaded"));
  EXPECT_EQ(app().eval("return await __NUVRA__.invoke('plugin:deep-link|get_current');"),
            Json::parse(R"(["nuvra://project/7"])"))
      << "the same arguments";
  // It holds the single-instance name again: a second launch hands over.
  EXPECT_EQ(second_launch({}, home()).status, 0);
  EXPECT_TRUE(wait_state([](const Json& s) { return s["visible"] == true; }, 30s));
}

}  // namespace
}  // namespace nuvra::test
