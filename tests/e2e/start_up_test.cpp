// How the main window comes on screen with the default interface: the page
// renders while the window is hidden and asks to be shown on its animation
// frames; with nothing rendered it asks on its 600 ms timer; the window's
// first mapped frame shows the interface's background, on a desktop with no
// window manager, with openbox and with a compositing manager over it, and
// the page's own frame follows in the window it was moved into.
#include "e2e_fixture.h"
#include "support/wait.h"
#include "x11_frames.h"

namespace nuvra::test {
namespace {

constexpr WindowFrames::Pixel kBackground = 0x09090d;  // the interface's and the window's
constexpr WindowFrames::Pixel kTitleBar = 0x111118;

class HandshakeTest : public DesktopTest {
 protected:
  // Which of its two ways the page asked to be shown, once it is visible.
  std::string shown_by() {
    EXPECT_TRUE(::nuvra::test::eventually(
        [&] {
          return app().request({{"state", "main"}})["ok"].value("visible", false);
        },
        60s));
    Json by = app().eval("return document.documentElement.dataset.ready ?? null;");
    return by.is_string() ? by.get<std::string>() : "";
  }
};

// A new home has no GL shader cache, and software GL compiling the first
// frame's shaders took about 400 ms, near the timer: the first launch fills
// it, and the second is the one looked at, as a user's after their first.
TEST_F(HandshakeTest, TheRenderedPageAsksOnItsAnimationFrames) {
  start({.program = kE2eUiProgram});
  shown_by();
  ASSERT_EQ(app().quit(), 0);
  start({.program = kE2eUiProgram});
  EXPECT_EQ(shown_by(), "frame");
}

// A hidden view that draws nothing gets no animation frames: the page asks
// on its timer, started once it has rendered, so the bridge takes app_ready
// 600 ms or more after the document became interactive (before its module
// ran). Both times are wall-clock milliseconds of this machine.
TEST_F(HandshakeTest, ANotRenderingPageAsksOnItsTimer) {
  start({.program = kE2eUiProgram, .env = {{"NUVRA_E2E_UNSTAGED", "1"}}});
  EXPECT_EQ(shown_by(), "timer");
  Json asked = app().request({{"first_call", "app_ready"}})["ok"];
  ASSERT_TRUE(asked.is_number());
  Json interactive = app().eval(R"(
    return performance.timeOrigin + performance.getEntriesByType("navigation")[0].domInteractive;)");
  // A millisecond each way for the two clocks' rounding.
  EXPECT_GE(asked.get<double>() - interactive.get<double>(), 598.0) << asked << " " << interactive;
}

struct Desktop {
  const char* name;
  bool window_manager, compositor;
};

class FirstFrameTest : public ::testing::TestWithParam<Desktop> {};

TEST_P(FirstFrameTest, TheWindowMapsPaintedAndThenShowsItsPage) {
  const Desktop desktop = GetParam();
  DesktopSession session({.window_manager = desktop.window_manager, .compositor = desktop.compositor});
  WindowFrames frames(session.display(), kBackground);
  ASSERT_TRUE(frames.ok());
  if (desktop.compositor) ASSERT_TRUE(::nuvra::test::eventually([&] { return frames.compositing(); }, 60s));
  TempDir home("nuvra-e2e-home");
  // The light appearance: the program asks for a white background, which no
  // frame may show.
  DesktopApp app(session, {.program = kE2eUiProgram, .home = home.path(), .wait_ready = false});
  auto mapped = frames.next_map(60s);
  ASSERT_TRUE(mapped) << app.stderr_text();
  // The page's light text may be there already; a white frame would be all.
  EXPECT_GE(mapped->share_of_colour, 0.9) << "unpainted or another colour";
  EXPECT_LT(mapped->share_light, 0.05) << "white in the first frame";
  // The view moved into the window draws there (the title bar along the
  // top), and no frame on the way is white.
  const int width = std::min(mapped->width, 600);
  double lightest = 0;
  const auto title_bar = [&] {
    lightest = std::max(lightest, frames.share(mapped->window, 0, 0, width, 200, [](WindowFrames::Pixel p) {
      return (p >> 16 & 0xff) > 0xe0 && (p >> 8 & 0xff) > 0xe0 && (p & 0xff) > 0xe0;
    }));
    return frames.share(mapped->window, 0, 0, width, 30, [](WindowFrames::Pixel p) { return p == kTitleBar; }) > 0.5;
  };
  EXPECT_TRUE(::nuvra::test::eventually(title_bar, 60s)) << "the page never showed in the window";
  EXPECT_LT(lightest, 0.05) << "a white frame before the page's";
  EXPECT_EQ(app.quit(), 0) << app.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Desktops, FirstFrameTest,
                         ::testing::Values(Desktop{"bare", false, false}, Desktop{"openbox", true, false},
                                           Desktop{"composited", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nuvra::test
