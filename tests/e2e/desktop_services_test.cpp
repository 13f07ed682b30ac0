// The tray, notifications, the launcher entry's progress, the system
// appearance and file dialogs against services on the private session bus
// (tools/desktop_mock.py): a tray host, a notification service, a dock and
// the desktop portal.
#include <set>

#include "e2e_fixture.h"
#include "support/build_paths.h"

namespace nuvra::test {
namespace {

using Clock = std::chrono::steady_clock;

// Runs the program beside the mock services, for the tray as well as for the launcher entry and
// notifications. The mock has to be on the bus before the program starts, so that the program
// finds its services at start-up.
class TrayTest : public DesktopTest {
 protected:
  void SetUp() override {
    // The base comes first because the mock needs the session's environment and the home.
    DesktopTest::SetUp();
    mock_ = std::make_unique<LineProcess>(
        std::vector<std::string>{"/usr/bin/python3", std::string(source_dir()) + "/tests/e2e/tools/desktop_mock.py"},
        session_->env(), home());
    auto ready = mock_->first_line(15s);
    // A fatal failure in SetUp skips the test body, so no test runs against a missing mock;
    // TearDown still runs.
    ASSERT_TRUE(ready && (*ready)["ready"] == true) << mock_->stderr_text();
    start();
    ASSERT_TRUE(eventually("window.__e2e && window.__e2e.loaded"));
  }
  void TearDown() override {
    // The program ends before the mock does, so it does not lose its services while still running.
    DesktopTest::TearDown();
    mock_.reset();
  }
  Json state() { return app().request({{"state", "main"}}).value("ok", Json()); }
  // The wait is long because showing and hiding pass through the window manager, and a busy
  // machine can take its time.
  bool wait_visible(bool visible) {
    auto until = Clock::now() + 60s;
    while (Clock::now() < until) {
      if (state()["visible"] == visible) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::unique_ptr<LineProcess> mock_;
};

TEST_F(TrayTest, TheTrayMenuDrivesTheProgram) {
  // The tray item registers on its own schedule after the page has loaded, so the host is asked
  // until it lists one. Running out of time is not fatal here; the check of the properties catches
  // it.
  auto until = Clock::now() + 60s;
  while (mock_->ask("items")["items"].empty() && Clock::now() < until) std::this_thread::sleep_for(100ms);
  Json props = mock_->ask("props");
  ASSERT_FALSE(props.contains("error")) << props << mock_->stderr_text();
  EXPECT_EQ(props["Title"], "Nuvra");
  EXPECT_EQ(props["Status"], "Active");
  EXPECT_EQ(props["IconName"], "nuvra-tray");
  // A tray host looks the icon's name up in the folder the program gives, so a file of that name
  // must really be there.
  EXPECT_TRUE(
      std::filesystem::exists(std::filesystem::path(props["IconThemePath"].get<std::string>()) / "nuvra-tray.png"));
  Json menu = mock_->ask("menu")["menu"];
  // Fatal on a wrong size, because the entries are read by index right after.
  ASSERT_EQ(menu.size(), 4u) << menu;
  EXPECT_EQ(menu[0]["label"], "Open Nuvra");
  EXPECT_EQ(menu[1]["label"], "Quick Generate");
  EXPECT_EQ(menu[2]["type"], "separator");
  EXPECT_EQ(menu[3]["label"], "Quit Nuvra");

  // Start hidden, with the start-up fallback out of the way: on a busy machine
  // it may already have shown the window.
  app().eval("await __NUVRA__.invoke('app_ready'); return null;");
  app().request({{"op", "hide"}});
  // Seeing the window hidden first makes the later visible state proof of the click.
  ASSERT_TRUE(wait_visible(false));
  EXPECT_EQ(mock_->ask("click Quick Generate")["clicked"], "Quick Generate");
  auto ev = app().wait_event("tray-quick-generate");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["to"], "main");
  EXPECT_EQ((*ev)["payload"], Json(nullptr));
  EXPECT_TRUE(wait_visible(true)) << "shown before the event";
  ASSERT_TRUE(eventually("window.__e2e.events.some((e) => e.event === 'tray-quick-generate')"));

  // "Open Nuvra", and the middle click that stands for the left click.
  for (const char* how : {"click Open Nuvra", "secondary"}) {
    // The round before left the window visible, so each round hides it again.
    app().request({{"op", "hide"}});
    ASSERT_TRUE(wait_visible(false));
    EXPECT_FALSE(mock_->ask(how).contains("error"));
    EXPECT_TRUE(wait_visible(true)) << how;
  }

  // The program ends on this click, so the reply is not looked at and the exit status decides.
  mock_->ask("click Quit Nuvra");
  EXPECT_EQ(app().wait_exit(10s), 0);
}

// The page's progress bar, as a dock on the session bus sees it: one
// launcher-entry update per call, for the installed desktop entry.
TEST_F(TrayTest, TheProgressBarReachesTheLauncherEntry) {
  // Each value is pasted into the script as a JavaScript object. Percentages become fractions, so
  // 40 turns into 0.4. A missing status counts as normal, "indeterminate" shows a bar at 0,
  // "error" also marks the entry urgent, and "none" hides the bar.
  struct Case {
    const char* value;
    double progress;
    bool visible, urgent;
  } cases[] = {
      {R"({"status":"normal","progress":40})", 0.4, true, false}, {R"({"progress":75})", 0.75, true, false},
      {R"({"status":"paused","progress":50})", 0.5, true, false}, {R"({"status":"indeterminate"})", 0, true, false},
      {R"({"status":"error","progress":90})", 0.9, true, true},   {R"({"status":"none"})", 0, false, false},
  };
  // Each call is awaited before the next is sent, so the updates are expected in the order of the
  // table, and the comparison by index below relies on that.
  for (const auto& c : cases) {
    EXPECT_EQ(app().eval(std::string("return await __NUVRA__.invoke('plugin:window|set_progress_bar', { value: ") +
                         c.value + " });"),
              Json(nullptr))
        << c.value;
  }
  Json got;
  auto until = Clock::now() + 60s;
  while (Clock::now() < until) {
    got = mock_->ask("launcher")["launcher"];
    // At least as many, so a surplus also ends the loop and is then caught by the exact size
    // check.
    if (got.size() >= std::size(cases)) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(got.size(), std::size(cases)) << got;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(got[i]["app"], "application://nuvra.desktop");
    // rfind with position 0 is a prefix test: it gives 0 when the path starts with this text. The
    // rest of the path is left open.
    EXPECT_EQ(got[i]["path"].get<std::string>().rfind("/com/canonical/unity/launcherentry/", 0), 0u) << got[i];
    EXPECT_DOUBLE_EQ(got[i]["props"]["progress"].get<double>(), c.progress) << c.value;
    EXPECT_EQ(got[i]["props"]["progress-visible"], c.visible) << c.value;
    EXPECT_EQ(got[i]["props"]["urgent"], c.urgent) << c.value;
  }
}

TEST_F(TrayTest, NotificationsReachTheNotificationService) {
  EXPECT_EQ(app().eval("return await __NUVRA__.invoke('notify', { title: 'Render done', body: 'clip.mp4 is ready' });"),
            Json(nullptr));
  Json got;
  auto until = Clock::now() + 60s;
  // The null answer only says that the command was accepted; delivery to the service is a separate
  // step, so the mock is polled.
  while (Clock::now() < until) {
    got = mock_->ask("notifications")["notifications"];
    if (!got.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  // Exactly one, so a notification sent twice fails too.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["summary"], "Render done");
  EXPECT_EQ(got[0]["body"], "clip.mp4 is ready");
  EXPECT_EQ(got[0]["app"], "Nuvra");
}

}  // namespace
}  // namespace nuvra::test

namespace nuvra::test {
namespace {

// The system appearance that picks the window's background, as the page's
// granted theme query reports it: the portal's colour scheme first, then
// GTK's own dark preference.
class AppearanceTest : public DesktopTest {
 protected:
  // One full round: a mock with the given colour scheme, a fresh program, one theme query. With
  // nullopt the mock runs without the option. The checks inside are EXPECT because ASSERT needs a
  // function that returns void.
  std::string theme_with(std::optional<int> color_scheme, Env env = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(source_dir()) + "/tests/e2e/tools/desktop_mock.py"};
    if (color_scheme) {
      argv.push_back("--color-scheme");
      argv.push_back(std::to_string(*color_scheme));
    }
    // Local to the call, so the next round can start its own mock with another setting.
    LineProcess mock(argv, session_->env(), home());
    EXPECT_TRUE(mock.first_line(15s));
    start({.env = env});
    EXPECT_TRUE(eventually("window.__e2e && window.__e2e.loaded"));
    std::string theme = app().eval("return await __NUVRA__.invoke('plugin:window|theme');").get<std::string>();
    // The program must end here, before the mock goes and before the next round. Left running in
    // the same session, it would receive the next start as a second launch.
    app_.reset();
    return theme;
  }
};

TEST_F(AppearanceTest, ThePortalThenGtkDecide) {
  // The portal's values are 1 for dark, 2 for light and 0 for no preference. The last case has
  // neither a portal setting nor a GTK theme and shows the default, light.
  EXPECT_EQ(theme_with(1), "dark");
  EXPECT_EQ(theme_with(2, {{"GTK_THEME", "Adwaita:dark"}}), "light") << "the portal's answer comes first";
  EXPECT_EQ(theme_with(0, {{"GTK_THEME", "Adwaita:dark"}}), "dark") << "no preference: GTK's theme decides";
  EXPECT_EQ(theme_with(std::nullopt), "light");
}

}  // namespace
}  // namespace nuvra::test

namespace nuvra::test {
namespace {

// File dialogs through the desktop portal's file chooser.
class DialogTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    mock_ = std::make_unique<LineProcess>(
        std::vector<std::string>{"/usr/bin/python3", std::string(source_dir()) + "/tests/e2e/tools/desktop_mock.py",
                                 "--file-chooser"},
        session_->env(), home());
    ASSERT_TRUE(mock_->first_line(15s));
    // GTK_USE_PORTAL makes GTK ask the portal for its native file chooser instead of drawing one
    // itself, which no test could answer through the mock.
    start({.env = {{"GTK_USE_PORTAL", "1"}}});
  }
  void TearDown() override {
    DesktopTest::TearDown();
    mock_.reset();
  }
  std::unique_ptr<LineProcess> mock_;
};

TEST_F(DialogTest, DialogsAskThePortalAndAnswerOnce) {
  // The mock is told its answer beforehand, because the request that opens the dialog waits until
  // the dialog has been answered.
  mock_->ask(R"(choose ["/tmp/a b.mp4", "/tmp/c.png"])");
  Json r = app().request({{"dialog",
                           {{"kind", "open-multiple"},
                            {"title", "Add media"},
                            {"filters", {{{"name", "Media"}, {"extensions", {"mp4", "png"}}}}}}}});
  ASSERT_TRUE(r.contains("ok")) << r;
  // Compared as a set, so the order of the chosen files does not matter.
  std::set<std::string> chosen(r["ok"].begin(), r["ok"].end());
  EXPECT_EQ(chosen, (std::set<std::string>{"/tmp/a b.mp4", "/tmp/c.png"}));
  mock_->ask(R"(choose ["/tmp"])");
  EXPECT_EQ(app().request({{"dialog", {{"kind", "folder"}}}})["ok"], Json::parse(R"(["/tmp"])"));
  mock_->ask("choose cancel");
  Json dismissed = app().request({{"dialog", {{"kind", "open"}}}}, 15s);
  // Dismissing a dialog is a successful answer with null, not an error. The test for the key comes
  // first because reading a missing key with [] on a non-const Json would insert a null and look
  // the same.
  EXPECT_TRUE(dismissed.contains("ok") && dismissed["ok"].is_null()) << dismissed;
  mock_->ask(R"(choose ["/tmp/out/export.mp4"])");
  Json saved = app().request({{"dialog", {{"kind", "save"}, {"name", "export.mp4"}}}}, 15s);
  EXPECT_EQ(saved.value("ok", Json()), Json::parse(R"(["/tmp/out/export.mp4"])")) << saved << app().stderr_text();

  Json dialogs = mock_->ask("dialogs")["dialogs"];
  // The requests above in their order: several files, folder, the dismissed one, save. The
  // dismissed one at index 2 has no further check.
  ASSERT_EQ(dialogs.size(), 4u) << dialogs;
  EXPECT_EQ(dialogs[0]["method"], "OpenFile");
  EXPECT_EQ(dialogs[0]["title"], "Add media");
  EXPECT_EQ(dialogs[0]["options"]["multiple"], true);
  // Extensions are matched in either case: each letter becomes a bracket pair and the digit stays,
  // so "mp4" gives "*.[mM][pP]4".
  EXPECT_NE(dialogs[0]["options"]["filters"].dump().find("*.[mM][pP]4"), std::string::npos) << dialogs[0];
  EXPECT_EQ(dialogs[1]["options"]["directory"], true);
  EXPECT_EQ(dialogs[3]["method"], "SaveFile");
  EXPECT_EQ(dialogs[3]["options"]["current_name"], "export.mp4");
}

}  // namespace
}  // namespace nuvra::test
