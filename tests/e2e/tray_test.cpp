// The tray and notifications against a tray host and a notification
// service on the private session bus (tools/desktop_mock.py).
#include "e2e_fixture.h"

namespace nuvra::test {
namespace {

using Clock = std::chrono::steady_clock;

class TrayTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    // The mock needs the session's environment from the base set-up, and it must report ready
    // before start(), so that the tray host and the notification service are there when the
    // program looks for them.
    mock_ = std::make_unique<LineProcess>(
        std::vector<std::string>{"/usr/bin/python3", std::string(NUVRA_SOURCE_DIR) + "/tests/e2e/tools/desktop_mock.py"},
        session_->env(), home());
    auto ready = mock_->first_line(15s);
    ASSERT_TRUE(ready && (*ready)["ready"] == true) << mock_->stderr_text();
    start();
    ASSERT_TRUE(eventually("window.__e2e && window.__e2e.loaded"));
  }
  // The base tear-down runs first, so the mock outlives it.
  void TearDown() override {
    DesktopTest::TearDown();
    mock_.reset();
  }
  // An answer without "ok" becomes a null value, whose "visible" equals neither true nor false, so
  // wait_visible() keeps polling instead of taking it for hidden.
  Json state() { return app().request({{"state", "main"}}).value("ok", Json()); }
  bool wait_visible(bool visible) {
    auto until = Clock::now() + 5s;
    while (Clock::now() < until) {
      if (state()["visible"] == visible) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::unique_ptr<LineProcess> mock_;
};

TEST_F(TrayTest, TheTrayMenuDrivesTheProgram) {
  // The tray item may register after the page has loaded. Running out of time does not fail here:
  // the check of the props answer below reports it with the mock's stderr.
  auto until = Clock::now() + 10s;
  while (mock_->ask("items")["items"].empty() && Clock::now() < until) std::this_thread::sleep_for(100ms);
  Json props = mock_->ask("props");
  ASSERT_FALSE(props.contains("error")) << props << mock_->stderr_text();
  EXPECT_EQ(props["Title"], "Nuvra");
  EXPECT_EQ(props["Status"], "Active");
  EXPECT_EQ(props["IconName"], "nuvra-tray");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(props["IconThemePath"].get<std::string>()) / "nuvra-tray.png"));
  Json menu = mock_->ask("menu")["menu"];
  ASSERT_EQ(menu.size(), 4u) << menu;
  EXPECT_EQ(menu[0]["label"], "Open Nuvra");
  EXPECT_EQ(menu[1]["label"], "Quick Generate");
  EXPECT_EQ(menu[2]["type"], "separator");
  EXPECT_EQ(menu[3]["label"], "Quit Nuvra");

  // The window must still be hidden here, or its being visible after the click would prove
  // nothing.
  ASSERT_EQ(state()["visible"], false);
  EXPECT_EQ(mock_->ask("click Quick Generate")["clicked"], "Quick Generate");
  auto ev = app().wait_event("tray-quick-generate");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["to"], "main");
  EXPECT_EQ((*ev)["payload"], Json(nullptr));
  EXPECT_TRUE(wait_visible(true)) << "shown before the event";
  ASSERT_TRUE(eventually("window.__e2e.events.some((e) => e.event === 'tray-quick-generate')"));

  // "Open Nuvra", and the middle click that stands for the left click.
  for (const char* how : {"click Open Nuvra", "secondary"}) {
    // Hiding the window before each way of opening it makes the later wait depend on that way
    // alone.
    app().request({{"op", "hide"}});
    ASSERT_TRUE(wait_visible(false));
    EXPECT_FALSE(mock_->ask(how).contains("error"));
    EXPECT_TRUE(wait_visible(true)) << how;
  }

  mock_->ask("click Quit Nuvra");
  EXPECT_EQ(app().wait_exit(10s), 0);
}

TEST_F(TrayTest, NotificationsReachTheNotificationService) {
  EXPECT_EQ(app().eval("return await __NUVRA__.invoke('notify', { title: 'Render done', body: 'clip.mp4 is ready' });"),
            Json(nullptr));
  Json got;
  auto until = Clock::now() + 10s;
  // The service may get the notification after the invoke has answered, so the list is polled for
  // up to 10 s. The loop stops at the first non-empty list, and the size check then also catches a
  // duplicate already in it.
  while (Clock::now() < until) {
    got = mock_->ask("notifications")["notifications"];
    if (!got.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["summary"], "Render done");
  EXPECT_EQ(got[0]["body"], "clip.mp4 is ready");
  EXPECT_EQ(got[0]["app"], "Nuvra");
}

}  // namespace
}  // namespace nuvra::test
