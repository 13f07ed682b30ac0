// The tray's icon file: written whole under its name, or nothing is left.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>

#include "platform/linux/desktop_services.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace nuvra::platform::linux_gtk {
namespace {

namespace fs = std::filesystem;

TEST(TrayIcon, IsWrittenWholeOrLeavesNoPartFile) {
  TraySpec spec;
  spec.icon_rgba.assign(32 * 32 * 4, 0x80);
  test::TempDir ok{"nuvra-tray"};
  EXPECT_EQ(write_tray_icon(ok.path().string(), spec), ok.path().string());
  EXPECT_EQ(test::entries(ok.path()), std::set<std::string>{"nuvra-tray.png"});

  // Its name is taken by a folder: the rename fails and the part file goes.
  test::TempDir blocked{"nuvra-tray"};
  fs::create_directories(blocked / "nuvra-tray.png" / "kept");
  EXPECT_EQ(write_tray_icon(blocked.path().string(), spec), "");
  EXPECT_EQ(test::entries(blocked.path()), std::set<std::string>{"nuvra-tray.png"});
}

// Only an absolute runtime folder holds the icon; without one no file is
// written anywhere (the cache folder holds the media caches alone).
TEST(TrayIcon, GoesToTheRuntimeFolderOrNowhere) {
  const struct {
    std::optional<std::string> runtime;
    std::string dir;
  } cases[] = {
      {"/run/user/1000", "/run/user/1000/com.nuvra.shell"},
      {std::nullopt, ""},
      {"", ""},
      {"run/user/1000", ""},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    if (c.runtime) env.set("XDG_RUNTIME_DIR", *c.runtime);
    else env.unset("XDG_RUNTIME_DIR");
    EXPECT_EQ(tray_icon_dir("com.nuvra.shell"), c.dir) << c.runtime.value_or("(unset)");
  }
}

}  // namespace
}  // namespace nuvra::platform::linux_gtk
