// --version and --help of both programs: answered and exit 0 without a
// display or a session bus, before any window, tray, bus name or file.
#include <gtest/gtest.h>

#include <regex>

#include "support/build_paths.h"
#include "support/desktop_session.h"
#include "support/temp_dir.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

TEST(InfoOptions, BothProgramsAnswerWithoutStartingAnything) {
  struct Program {
    const char* name;
    std::vector<std::string> only_here;  // variables in its help alone
  };
  const Program programs[] = {
      {"nuvra-desktop", {"DISPLAY", "GTK_THEME", "XDG_RUNTIME_DIR"}},
      {"nuvra-headless", {"NUVRA_RESOURCES_DIR", "NUVRA_HEADLESS_APPEARANCE"}},
  };
  for (const auto& p : programs) {
    TempDir home("nuvra-info-home");
    Env env = home_env(home.path());
    env["PATH"] = "/usr/bin:/bin";
    // Nowhere to show a window or take a bus name.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home / "no-bus").string();
    const std::string exe = std::string(binary_dir()) + "/" + p.name;

    auto v = run_to_end({exe, "--version"}, env, home.path());
    EXPECT_EQ(v.status, 0) << p.name << ": " << v.err;
    EXPECT_TRUE(std::regex_match(v.out, std::regex("Nuvra [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << p.name << ": " << v.out;
    EXPECT_EQ(v.err, "") << p.name;

    auto h = run_to_end({exe, "--help"}, env, home.path());
    EXPECT_EQ(h.status, 0) << p.name << ": " << h.err;
    EXPECT_EQ(h.err, "") << p.name;
    EXPECT_EQ(h.out.rfind(std::string("Usage: ") + p.name + " ", 0), 0u) << h.out;
    for (const auto& dir : {".local/share/com.nuvra.shell", ".config/com.nuvra.shell", ".cache/com.nuvra.shell"}) {
      EXPECT_NE(h.out.find((home / dir).string()), std::string::npos) << p.name << " names " << dir;
    }
    EXPECT_NE(h.out.find("render-runtime"), std::string::npos) << h.out;
    // The renderer worker's variables too, from the worker's own list.
    for (const auto& var : {"XDG_CONFIG_HOME", "PATH", "SSL_CERT_FILE", "TMPDIR", "MALLOC_ARENA_MAX",
                            "SECRET_SERVICE_BUS_NAME", "LANG", "APPDATA"}) {
      EXPECT_NE(h.out.find(var), std::string::npos) << p.name << " lists " << var;
    }
    for (const auto& var : p.only_here) EXPECT_NE(h.out.find(var), std::string::npos) << p.name << " lists " << var;
    EXPECT_NE(h.out.find("NUVRA_HTTP_STALL_SECONDS\n      for tests: "), std::string::npos) << h.out;
    for (const auto& line : {"{\"ready\"", "{\"platform\""}) {
      EXPECT_EQ(h.out.find(line), std::string::npos) << p.name << " started: " << h.out;
    }

    // Nothing written in the home: no settings, no state, no cache.
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(home.path())) {
      if (!e.is_directory()) left.push_back(e.path().string());
    }
    EXPECT_TRUE(left.empty()) << p.name << " wrote " << left.front();
  }
}

}  // namespace
}  // namespace nuvra::test
