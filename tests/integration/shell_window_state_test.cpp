// The headless host's windows are never shown: a run in a profile keeps no
// geometry of theirs for the desktop program to restore.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/headless_host.h"
#include "support/temp_dir.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

TEST(HeadlessWindowState, ARunInAProfileChangesNothingADesktopRunRestores) {
  // A profile the desktop program left, and one it never saw.
  const std::string desktop_saved =
      R"({"main":{"width":1000,"height":700,"x":300,"y":200,"maximized":false,"fullscreen":false}})";
  for (bool saved_before : {true, false}) {
    TempDir home("nuvra-profile");
    const fs::path file = home / ".config/com.nuvra.shell/.window-state.json";
    if (saved_before) write_file(file, desktop_saved);
    HeadlessHost::Options o;
    o.home = home.path();
    HeadlessHost host(o);
    Json r = host.call("plugin:window-state|save_window_state");
    EXPECT_TRUE(r.contains("ok") && r["ok"].is_null()) << r.dump();
    EXPECT_EQ(host.quit(), 0);
    if (saved_before) {
      EXPECT_EQ(read_file(file), desktop_saved);
    } else {
      EXPECT_FALSE(fs::exists(file)) << read_file(file);
    }
  }
}

}  // namespace
}  // namespace nuvra::test
