// Fetches that stall through nuvra-headless: a server sends its head and a
// few body bytes, then nothing, with the connection open. Every fetching
// command ends by the stall rule (shortened to a second here through
// NUVRA_HTTP_STALL_SECONDS) with the timeout error, and leaves no file.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "gateway_fixture.h"
#include "support/temp_dir.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

class GatewayStall : public GatewayTest {
 protected:
  void SetUp() override {
    host = trusting_host({{"NUVRA_HTTP_STALL_SECONDS", "1"}});
    ASSERT_TRUE(resolved_null(declare_server()));
    // Declared lengths within each command's limit.
    const std::vector<std::pair<std::string, std::string>> stalled_paths = {
        {"/stall.png", "image/png"}, {"/downloads/plugins.json", "application/json"}};
    for (const auto& [path, type] : stalled_paths) {
      Reply stalled = Reply::text("\x89PNG", type);
      stalled.declared_length = 1000;
      stalled.stall = true;
      server.on(path, stalled);
    }
  }
  TempDir out{"nuvra-stall"};
};

TEST_F(GatewayStall, EveryFetchingCommandEndsWithATimeout) {
  const Json timeout_error = {{"code", "timeout"}, {"message", "the request timed out"}};
  struct Case {
    std::string cmd;
    Json args;
    Json error;
    std::string dialog;  // the save dialog's answer, if it asks
  };
  const std::string url = server.url("/stall.png");
  const std::vector<Case> cases = {
      {"fetch_bytes", {{"url", url}}, "timeout: the request timed out", ""},
      {"media_cache_get", {{"url", url}}, "timeout: the request timed out", ""},
      {"save_url_to_dir",
       {{"url", url}, {"dir", (out / "auto").string()}, {"fileName", "a.png"}},
       "timeout: the request timed out",
       ""},
      {"download_url",
       {{"url", url}, {"fileName", "b.png"}},
       "download failed: the request timed out",
       (out / "b.png").string()},
      {"native_media_image", {{"url", url}}, timeout_error, ""},
      {"fetch_plugin_releases", {{"origin", server.origin()}}, timeout_error, ""},
  };
  for (const auto& c : cases) {
    if (!c.dialog.empty()) host->send({{"dialog", c.dialog}});
    // A cap far beyond the stall rule: before it, these never answered.
    EXPECT_EQ(error_of(host->call(c.cmd, c.args, 30s)), c.error) << c.cmd;
  }
  EXPECT_EQ(server.count("/stall.png"), 5u);
  EXPECT_TRUE(entries(out / "auto").empty()) << "neither the placeholder nor a part file stays";
  EXPECT_EQ(entries(out.path()), std::set<std::string>{"auto"});
}

}  // namespace
}  // namespace nuvra::test
