// The default interface in the real program (its start-up handshake is in
// start_up_test.cpp): its title bar (dragging, window buttons, the close
// request it answers by hiding the window), a screenshot kept under
// build/e2e-artifacts, and the shipped program itself (no automation hooks)
// on a desktop.
#include "e2e_fixture.h"
#include "support/build_paths.h"
#include "x11_input.h"

namespace nuvra::test {
namespace {

using Clock = std::chrono::steady_clock;

class DefaultInterfaceTest : public DesktopTest {
 protected:
  Json state() { return app().request({{"state", "main"}}).value("ok", Json()); }
  bool wait_state(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds timeout = 8s) {
    auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      if (pred(state())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST_F(DefaultInterfaceTest, ShowsItselfRendersAndIsCaptured) {
  // That the page's app_ready (not the start-up fallback) shows the window is
  // checked through the headless host, where it needs no clock.
  start({.program = kE2eUiProgram});
  ASSERT_TRUE(wait_state([](const Json& s) { return s["visible"] == true; }, 10s));
  ASSERT_TRUE(eventually(
      "document.querySelector('.titlebar') && document.getElementById('status').textContent === 'Version 0.1.12'"));
  Json page = app().eval(R"(
    return { regions: document.querySelectorAll("[data-nuvra-drag-region]").length,
             buttons: [...document.querySelectorAll(".titlebar button")].map((b) => b.className),
             background: getComputedStyle(document.body).backgroundColor };)");
  EXPECT_EQ(page["regions"], 3);
  EXPECT_EQ(page["buttons"], Json::parse(R"(["minimize","maximize","close"])"));
  EXPECT_EQ(page["background"], "rgb(9, 9, 13)");
  // The compositor may lag the page by a few frames: an all-black capture
  // is a few hundred bytes, the painted interface far more.
  auto shot = kArtifacts / "default-interface.png";
  auto until = Clock::now() + 60s;
  do {
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(session_->screenshot(shot)) << "screenshot failed";
  } while (std::filesystem::file_size(shot) < 10000u && Clock::now() < until);
  EXPECT_GT(std::filesystem::file_size(shot), 10000u);
}

TEST_F(DefaultInterfaceTest, TheTitleBarMovesAndClosesTheWindow) {
  start({.program = kE2eUiProgram});
  ASSERT_TRUE(wait_state([](const Json& s) { return s["visible"] == true; }, 5s));
  ASSERT_TRUE(eventually("document.querySelector('.titlebar') !== null"));
  std::this_thread::sleep_for(300ms);
  Json before = state();
  int x = before["x"], y = before["y"];
  // Press in the drag region of the title bar and move.
  auto moved = [&](const Json& s) { return s["x"] == x - 120 && s["y"] == y + 60; };
  ASSERT_TRUE(
      drag_pointer(session_->display(), x + 400, y + 18, x + 400 - 120, y + 18 + 60, [&] { return moved(state()); }));
  EXPECT_TRUE(wait_state(moved, 5s)) << state();

  // The maximize button toggles.
  Json r = app().eval("document.querySelector('.titlebar .maximize').click(); return null;");
  EXPECT_TRUE(wait_state([](const Json& s) { return s["maximized"] == true; })) << state();
  app().eval("document.querySelector('.titlebar .maximize').click(); return null;");
  EXPECT_TRUE(wait_state([](const Json& s) { return s["maximized"] == false; })) << state();

  // Close: the program turns it into "close-requested"; the page hides.
  app().eval("document.querySelector('.titlebar .close').click(); return null;");
  ASSERT_TRUE(app().wait_event("close-requested"));
  EXPECT_TRUE(wait_state([](const Json& s) { return s["visible"] == false; })) << state();
  EXPECT_EQ(app().request({{"labels", true}})["ok"], Json::parse(R"(["main"])"));

  // The minimize button, once shown again.
  app().request({{"op", "show"}});
  ASSERT_TRUE(wait_state([](const Json& s) { return s["visible"] == true; }));
  app().eval("document.querySelector('.titlebar .minimize').click(); return null;");
  EXPECT_TRUE(wait_state([](const Json& s) { return s["minimized"] == true; })) << state();
}

// The program as shipped: no hooks; looked at from outside.
TEST_F(DefaultInterfaceTest, TheShippedProgramRunsAsOneInstance) {
  Env env = session_->env();
  for (auto& [k, v] : home_env(home())) env[k] = v;
  const std::string program = std::string(binary_dir()) + "/nuvra-desktop";
  DesktopApp first(*session_, {.program = program, .home = home(), .wait_ready = false});
  auto until = Clock::now() + 60s;
  bool mapped = false;
  while (!mapped && Clock::now() < until) {
    auto r = run_to_end({"xwininfo", "-display", session_->display(), "-name", "Nuvra"}, env, home(), 5s);
    mapped = r.out.find("IsViewable") != std::string::npos;
    if (!mapped) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(mapped) << "the main window is shown";
  auto second = run_to_end({program, "--anything"}, env, home(), 10s);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(first.lines().empty()) << "the shipped program has no automation";
  EXPECT_EQ(first.terminate(), 0) << first.stderr_text();
}

}  // namespace
}  // namespace nuvra::test
