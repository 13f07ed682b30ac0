// A real drag and drop of files from another program onto the webview.
#include "e2e_fixture.h"
#include "support/build_paths.h"
#include "x11_input.h"

namespace nuvra::test {
namespace {

using Clock = std::chrono::steady_clock;

// The drag runs through the X server with a separate program as its source, so the whole path from
// pointer to reported file names is covered.
TEST_F(DesktopTest, FilesDroppedOnTheWindowReachTheProgram) {
  TempDir files("nuvra-e2e-drop");
  write_file(files / "one.png", "1");
  write_file(files / "two words.wav", "2");
  std::filesystem::create_directories(files / "folder");
  start();
  ASSERT_TRUE(eventually("window.__e2e && window.__e2e.loaded"));
  app().eval("return await __NUVRA__.invoke('app_ready');");
  auto until = Clock::now() + 60s;
  // The pointer can only drop on a window that is on the screen, so the drag waits for it to be
  // shown.
  while (app().request({{"state", "main"}})["ok"]["visible"] != true && Clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  LineProcess source({"/usr/bin/python3", std::string(source_dir()) + "/tests/e2e/tools/drag_source.py", "0", "0",
                      (files / "one.png").string(), (files / "two words.wav").string(), (files / "folder").string()},
                     session_->env(), home());
  auto ready = source.first_line(15s);
  ASSERT_TRUE(ready) << source.stderr_text();
  // The window is 1320 x 840, centred on a 1600 x 1000 screen, so it covers x 140 to 1460 and y 80
  // to 920. The drag starts outside it at 50, 50 and ends inside.
  ASSERT_TRUE(drag_pointer(session_->display(), 50, 50, 700, 500));
  auto dropped = app().wait_for([](const Json& j) { return j.contains("dropped"); }, 10s);
  ASSERT_TRUE(dropped) << source.stderr_text();
  EXPECT_EQ((*dropped)["window"], "main");
  // The blank in the name arrives as a plain blank, and the folder is kept, unlike a folder on the
  // command line.
  EXPECT_EQ((*dropped)["dropped"], Json::array({(files / "one.png").string(), (files / "two words.wav").string(),
                                                (files / "folder").string()}));
  // The page itself is not told of the drop.
  EXPECT_EQ(app().eval("return window.__e2e.events.length;"), 0);
}

}  // namespace
}  // namespace nuvra::test
