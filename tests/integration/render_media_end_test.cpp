// An export's library media never outlive it: a quit or a signal while they
// download or while the worker renders removes the job's folder, and one that
// a crash left behind is gone after the next start, unless a running instance
// still holds it.
#include <gtest/gtest.h>
#include <signal.h>

#include "integration/render_fixture.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

class RenderMediaEnd : public RenderFixture {
 protected:
  void SetUp() override {
    RenderFixture::SetUp();
    Reply stalled = Reply::bytes(1000);
    stalled.declared_length = 100000;
    stalled.stall = true;
    api.on("/dl/stalled", stalled);
    api.on("/dl/whole", Reply::bytes(4096));
  }
  void TearDown() override { api.release_stalls(); }

  // An export of one library file; `downloading` leaves its download stalled
  // halfway, otherwise the worker holds its rendering. Answers the job's
  // media folder once it holds the file.
  fs::path export_under_way(bool downloading) {
    const std::string url = api.url(downloading ? "/dl/stalled" : "/dl/whole");
    api.on(
        kPlanPath,
        Reply::json(Json{{"assets", {{{"id", "a"}, {"source", "lib:a"}, {"url", url}, {"extension", "mp4"}}}}}.dump()));
    auto snapshot = timeline();
    snapshot["overlays"] = {{{"type", "video"}, {"src", "lib:a"}}};
    snapshot["standInWorker"] = {{"holdUntil", (out / "never").string()}};
    auto job = start_ok(args(snapshot), out / "clip.mp4");
    if (!job.is_object()) return {};
    const std::string id = job["id"];
    if (!downloading) wait_status(id, [](const Json& s) { return s["phase"] == "rendering"; });
    const fs::path folder = render_assets() / id;
    EXPECT_TRUE(eventually([&] { return fs::exists(folder / "a.mp4"); }));
    return folder;
  }
};

TEST_F(RenderMediaEnd, QuitAndSignalsLeaveNoMedia) {
  struct Case {
    const char* name;
    bool signal;
    bool downloading;
  };
  const std::vector<Case> cases = {
      {"quit while downloading", false, true},
      {"SIGTERM while downloading", true, true},
      {"quit while rendering", false, false},
      {"SIGTERM while rendering", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_host();
    const fs::path folder = export_under_way(c.downloading);
    ASSERT_FALSE(folder.empty());
    if (c.signal) {
      ::kill(host->pid(), SIGTERM);
      EXPECT_TRUE(host->wait_exit(30s));
    } else {
      EXPECT_EQ(host->quit(30s), 0);
    }
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(render_assets_empty());
    api.release_stalls();
  }
}

TEST_F(RenderMediaEnd, WhatACrashLeftGoesAtTheNextStart) {
  const fs::path folder = export_under_way(true);
  ASSERT_FALSE(folder.empty());
  const fs::path home = host->home();
  // A second instance in the same home leaves the running export's media.
  auto second = make_host(home);
  EXPECT_TRUE(fs::exists(folder / "a.mp4"));
  EXPECT_EQ(second->quit(), 0);

  write_file(render_assets() / "keep.txt", "not an export's");
  ::kill(host->pid(), SIGKILL);
  EXPECT_TRUE(host->wait_exit(30s));
  EXPECT_TRUE(fs::exists(folder / "a.mp4"));
  // The crashed host keeps the home it made until the test ends.
  auto restarted = make_host(home);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(render_assets() / "keep.txt")) << "only the folders of exports go";
}

}  // namespace
}  // namespace nuvra::test
