// The setup hook and the drop handlers in this process: what they leave in
// the LocalFiles state (no command reads it back yet).
#include "shell/setup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "framework/compiled.h"
#include "local_files/state.h"
#include "platform/host.h"
#include "platform/window.h"
#include "shell/app_main.h"
#include "support/app_harness.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_bundle.h"

namespace nuvra::shell {
namespace {

namespace fs = std::filesystem;
using fw::Json;
using test::AppHarness;
using test::TempDir;

// Copies the record under its lock, so the checks need not hold up the application. A missing
// state is reported by an exception instead of a null dereference.
local_files::LocalFilesRecord snapshot(fw::App& app) {
  auto lf = app.state().get<local_files::LocalFiles>();
  if (!lf) throw std::runtime_error("LocalFiles is not managed");
  return **lf->record.lock();
}

TEST(Setup, ReadsTheRecordRegistersCommandLineFilesAndDrops) {
  TempDir home("nuvra-home");
  const fs::path data = home / ".local/share/com.nuvra.shell";
  fs::create_directories(home / "a");
  fs::create_directories(home / "b");
  fs::create_symlink(home / "b", home / "link-to-b");
  test::write_file(home / "w.png", "w");
  test::write_file(home / "arg.png", "1");
  test::write_file(home / "drop1.png", "2");
  fs::create_directories(home / "drop-dir");
  auto a = (home / "a").string(), b = (home / "b").string();
  // The roots are a, a, link-to-b, a and /gone. The first two merge, the link resolves to b, the
  // last a stays because b stands before it, and the missing folder is dropped, which leaves a, b,
  // a. The unknown key, version 2 and the unusual key order must not make the record invalid.
  test::write_file(data / "native-paths.json", R"({"written":[")" + (home / "w.png").string() +
                                                   R"(","/gone.png"],"extra":1,"version":2,)" + R"("roots":[")" + a +
                                                   R"(",")" + a + R"(",")" + (home / "link-to-b").string() + R"(",")" +
                                                   a + R"(","/gone"]})");
  // Set before the harness is built, because the setup hook looks up the data folder and reads the
  // record during start-up.
  test::ScopedEnv env(test::private_home_env(home.path()));
  (void)fw::compiled_config();
  // The first argument is the program name and is skipped. Of the other two only arg.png is
  // chosen: the folder exists, but the command line accepts regular files only.
  AppHarness h(assemble_builder(), fw::compiled_config(), test::minimal_bundle().bundle(),
               {"nuvra", (home / "arg.png").string(), (home / "a").string()});

  auto rec = snapshot(h.app());
  EXPECT_EQ(rec.roots, (std::vector<fs::path>{a, b, a})) << "only neighbouring duplicates merge";
  EXPECT_EQ(rec.written, (std::deque<fs::path>{home / "w.png"}));
  // The data folder is kept in canonical form, while the store path below is kept as composed, so
  // the two are compared differently.
  EXPECT_EQ(rec.data_folder, fs::canonical(data));
  EXPECT_EQ(rec.store_path, data / "native-paths.json");
  EXPECT_EQ(std::set<fs::path>(rec.chosen.begin(), rec.chosen.end()), (std::set<fs::path>{home / "arg.png"}));

  // A drop on the window and on its webview registers the paths once.
  h.on_loop([&] {
    // Unlike the command line, a drop accepts folders: drop-dir is registered along with
    // drop1.png, and only the path that does not exist is left out.
    platform::WindowEvent ev{platform::WindowEvent::Kind::Drop,
                             {(home / "drop1.png").string(), (home / "drop-dir").string(), "/not/there"}};
    h.platform().host()->on_window_event("main", ev);
    h.platform().host()->on_webview_event("main", ev);
    // Entering and leaving register nothing.
    h.platform().host()->on_window_event(
        "main", platform::WindowEvent{platform::WindowEvent::Kind::DragEnter, {(home / "w.png").string()}});
    return 0;
  });
  rec = snapshot(h.app());
  // w.png is absent although it exists, since it was only dragged over the window. The comparison
  // uses sets because the order of the chosen paths is not under test.
  EXPECT_EQ(std::set<fs::path>(rec.chosen.begin(), rec.chosen.end()),
            (std::set<fs::path>{home / "arg.png", home / "drop1.png", home / "drop-dir"}));

  // Outlive the start-up timers, which hold the application.
  EXPECT_TRUE(h.wait_report([](const Json& j) { return j.value("event", "") == "os-open-files"; }));
  // Waits for the later of the two timers: the files are announced at 2.5 seconds and the window
  // is revealed at 3.
  EXPECT_TRUE(h.wait_report([](const Json& j) { return j.value("op", "") == "focus"; }));
}

TEST(Setup, AnInvalidRecordGivesEmptyLists) {
  TempDir home("nuvra-home");
  fs::create_directories(home / "a");
  // Version 256 is one more than an unsigned byte can hold. The listed root does exist, so an
  // empty list can only mean that the whole record was refused, not that its entry was filtered
  // out.
  test::write_file(home / ".local/share/com.nuvra.shell/native-paths.json",
                   R"({"version":256,"roots":[")" + (home / "a").string() + R"("],"written":[]})");
  test::ScopedEnv env(test::private_home_env(home.path()));
  (void)fw::compiled_config();
  // Start-up must succeed in spite of the bad record: it costs the stored lists, not the launch.
  AppHarness h(assemble_builder(), fw::compiled_config(), test::minimal_bundle().bundle());
  auto rec = snapshot(h.app());
  EXPECT_TRUE(rec.roots.empty());
  EXPECT_TRUE(rec.written.empty());
  EXPECT_TRUE(h.wait_report([](const Json& j) { return j.value("op", "") == "focus"; }));
}

}  // namespace
}  // namespace nuvra::shell
