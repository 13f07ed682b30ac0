// The desktop program ending while the page's auto-save downloads into a
// folder: the window's close answered by the page's own exit, a closed
// session (SIGTERM, SIGHUP) and Ctrl+C (SIGINT) leave neither the part file
// nor the placeholder, so the next run saves under the plain name again.
#include <string.h>

#include <filesystem>
#include <set>

#include "e2e_fixture.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/wait.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

class QuitDuringDownload : public DesktopTest {};

TEST_F(QuitDuringDownload, TheWindowsCloseOrTheSessionsEndLeavesNoFileBehind) {
  HttpsServer server;
  Reply stalled = Reply::text("\x89PNG", "image/png");
  stalled.declared_length = 1 << 20;
  stalled.stall = true;
  server.on("/stall.png", stalled);

  std::size_t stalls = 0;
  // One folder for every run: each run's placeholder must take the plain name.
  TempDir out{"nuvra-e2e-quit"};
  const fs::path folder = out / "auto";
  for (const int sig : {0, SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig == 0 ? "close, then the page's exit" : strsignal(sig));
    DesktopApp::Options o;
    o.env = trust_test_ca_env();
    start(std::move(o));
    ASSERT_TRUE(eventually("window.__e2e && window.__e2e.loaded"));
    app().eval("return await __NUVRA__.invoke('app_ready');");  // shown: its close button can be pressed
    auto visible = [&] { return app().request({{"state", "main"}}).value("ok", Json()).value("visible", false); };
    ASSERT_TRUE(test::eventually(visible, 30s));
    app().eval("return await __NUVRA__.invoke('configure_api_origins', { origins: [" + Json(server.origin()).dump() +
               "] });");
    app().eval("__NUVRA__.invoke('save_url_to_dir', { url: " + Json(server.url("/stall.png")).dump() +
               ", dir: " + Json(folder.string()).dump() + ", fileName: 'a.png' }); return null;");
    ASSERT_TRUE(server.wait_stalled(++stalls));
    ASSERT_TRUE(test::eventually([&] {
      auto names = entries(folder);
      return names.size() == 2 && names.count("a.png");  // the placeholder and its part file
    }));

    if (sig != 0) {
      EXPECT_EQ(app().terminate(sig), 0);
    } else {
      EXPECT_EQ(app().request({{"op", "close"}})["ok"], Json(nullptr));
      ASSERT_TRUE(app().wait_event("close-requested"));
      // The page answers the close by quitting, after this script's answer has gone.
      app().js("setTimeout(() => __NUVRA__.invoke('plugin:process|exit', { code: 0 }), 50); return null;", "main", 5s);
      EXPECT_EQ(app().wait_exit(30s), 0);
    }
    EXPECT_TRUE(entries(folder).empty());
    const fs::path state = home() / ".config/com.nuvra.shell/.window-state.json";
    EXPECT_TRUE(fs::exists(state)) << "every end saves the window state";
    fs::remove(state);
    app_.reset();
  }
}

}  // namespace
}  // namespace nuvra::test
