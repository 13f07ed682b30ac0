// The program's end while downloads write into the user's folders, through
// nuvra-headless: {"quit":true}, the end of input and the signals that end a
// session (SIGTERM, SIGINT, SIGHUP) all leave neither a part file nor a
// reserved placeholder, a file being replaced keeps its old content, and the
// next save takes the plain name. (The window state is the desktop's to save:
// a headless end writes none.)
#include <gtest/gtest.h>
#include <signal.h>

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

struct ProgramEnd {
  const char* name;
  int signal;  // 0: a line of input, or its end
  bool quit_line;
};

TEST(LocalFilesQuit, EveryEndDuringDownloadsLeavesNothingBehind) {
  HttpsServer server;
  Reply stalled = Reply::text("\x89PNG", "image/png");
  stalled.declared_length = 1 << 20;
  stalled.stall = true;
  server.on("/stall.png", stalled);
  server.on("/a.png", Reply::text("\x89PNG", "image/png"));

  std::size_t stalls = 0;
  for (const ProgramEnd end :
       {ProgramEnd{"quit", 0, true}, ProgramEnd{"end of input", 0, false}, ProgramEnd{"SIGTERM", SIGTERM, false},
        ProgramEnd{"SIGINT", SIGINT, false}, ProgramEnd{"SIGHUP", SIGHUP, false}}) {
    SCOPED_TRACE(end.name);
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

    if (end.signal != 0) {
      ASSERT_EQ(::kill(host.pid(), end.signal), 0);
    } else if (end.quit_line) {
      host.send({{"quit", true}});
    } else {
      host.close_input();
    }
    EXPECT_EQ(host.wait_exit(60s), 0);
    EXPECT_FALSE(fs::exists(host.config_dir() / ".window-state.json")) << "a headless end saves no window state";
    EXPECT_TRUE(entries(autosave).empty());
    EXPECT_EQ(entries(replaced.parent_path()), std::set<std::string>{"keep.png"});
    EXPECT_EQ(read_file(replaced), "old");

    HeadlessHost next(o);
    ASSERT_EQ(next.call("configure_api_origins", {{"origins", {server.origin()}}})["ok"], nullptr);
    EXPECT_EQ(next.call("save_url_to_dir",
                        {{"url", server.url("/a.png")}, {"dir", autosave.string()}, {"fileName", "a.png"}})["ok"],
              (autosave / "a.png").string());
  }
}

}  // namespace
}  // namespace nuvra::test
