// The program's end while downloads write into the user's folders, through
// nuvra-headless: {"quit":true} and the end of input both leave neither a
// part file nor a reserved placeholder, and a file being replaced keeps its
// old content.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/headless_host.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/wait.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

bool holds_part_file(const fs::path& dir) {
  for (const auto& name : entries(dir)) {
    if (name.ends_with(".nuvra-part")) return true;
  }
  return false;
}

TEST(LocalFilesQuit, QuitOrTheEndOfInputDuringDownloadsLeavesNothingBehind) {
  HttpsServer server;
  Reply stalled = Reply::text("\x89PNG", "image/png");
  stalled.declared_length = 1 << 20;
  stalled.stall = true;
  server.on("/stall.png", stalled);

  std::size_t stalls = 0;
  for (const bool quit_line : {true, false}) {
    SCOPED_TRACE(quit_line ? "quit" : "end of input");
    TempDir out{"nuvra-quit"};
    const fs::path autosave = out / "auto/new";
    const fs::path replaced = out / "dl/keep.png";
    write_file(replaced, "old");

    HeadlessHost::Options o;
    o.env = trust_test_ca_env();
    HeadlessHost host(o);
    ASSERT_EQ(host.call("configure_api_origins", {{"origins", {server.origin()}}})["ok"], nullptr);
    host.send({{"dialog", replaced.string()}});
    host.start_call("download_url", {{"url", server.url("/stall.png")}, {"fileName", "keep.png"}});
    host.start_call("save_url_to_dir",
                    {{"url", server.url("/stall.png")}, {"dir", autosave.string()}, {"fileName", "a.png"}});
    stalls += 2;
    ASSERT_TRUE(server.wait_stalled(stalls));
    ASSERT_TRUE(eventually([&] { return holds_part_file(autosave) && holds_part_file(replaced.parent_path()); }));
    EXPECT_TRUE(entries(autosave).count("a.png")) << "the placeholder is there while the download runs";

    if (quit_line) {
      host.send({{"quit", true}});
    } else {
      host.close_input();
    }
    ASSERT_TRUE(host.wait_exit(60s));
    EXPECT_TRUE(entries(autosave).empty());
    EXPECT_EQ(entries(replaced.parent_path()), std::set<std::string>{"keep.png"});
    EXPECT_EQ(read_file(replaced), "old");
  }
}

}  // namespace
}  // namespace nuvra::test
