/*
 * Checks what the worker is given at its start: the start line, the environment and the
 * configuration text. The texts are compared exactly or by their beginning, because key order and
 * the absence of unset fields are part of what is tested.
 */
#include "render/worker.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace nuvra::render {
namespace {

using fw::Json;

TEST(WorkerStartLine, SortedCompactWithOnlyWhatIsThere) {
  // The keys are out of order here on purpose; the expected line has them sorted at every level.
  Json props = Json::parse(R"({"fps":30,"durationInFrames":3,"overlays":[{"type":"video","src":"asset://a"}]})");
  auto plain = worker_start_line(props, "libx264", std::nullopt, "/tmp/o.mp4", nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ(
      *plain,
      R"({"job":{"encoder":"libx264","inputProps":{"durationInFrames":3,"fps":30,"overlays":[{"src":"asset://a","type":"video"}]},"outputPath":"/tmp/o.mp4"},"type":"start"})"
      "\n");

  // Only two options are set, and only those two may appear in the JSON.
  ExportOptions o;
  o.fps = 15;
  o.rate_control = Crf{23};
  PreparedRenderAssets assets("/c/render-assets/render-1");
  assets.add("a", "/c/render-assets/render-1/a.mp4");
  auto full = worker_start_line(props, "libx264", o, "/tmp/o.mp4", &assets);
  ASSERT_TRUE(full);
  auto j = Json::parse(*full);
  EXPECT_EQ(j["job"]["options"], (Json{{"fps", 15}, {"rateControl", {{"mode", "crf"}, {"value", 23}}}}));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(
      full->rfind(
          R"({"job":{"assetDirectory":"/c/render-assets/render-1","assets":[{"id":"a","path":"/c/render-assets/render-1/a.mp4"}],"encoder":)",
          0),
      0u);
  EXPECT_NE(full->find(R"("options":{"fps":15,"rateControl":{"mode":"crf","value":23}},"outputPath")"),
            std::string::npos);

  // The byte 0xff never occurs in valid UTF-8, so the path can't be put into JSON and no line is
  // made.
  EXPECT_FALSE(worker_start_line(props, "libx264", std::nullopt, "/tmp/\xff.mp4", nullptr));
}

TEST(WorkerEnvironment, OnlyTheListedVariables) {
  test::ScopedEnv vars;
  // PATH is set and must still be left out. TMPDIR is unset and must be missing, not passed on as
  // an empty value.
  vars.set("HOME", "/home/u").set("LANG", "C.UTF-8").set("PATH", "/usr/bin").set("NUVRA_SECRET", "x").unset("TMPDIR");
  auto env = worker_environment();
  EXPECT_NE(std::find(env.begin(), env.end(), "HOME=/home/u"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "LANG=C.UTF-8"), env.end());
  for (const auto& e : env) {
    EXPECT_NE(e.rfind("PATH=", 0), 0u);
    EXPECT_NE(e.rfind("NUVRA_SECRET=", 0), 0u);
    EXPECT_NE(e.rfind("TMPDIR=", 0), 0u);
  }
}

TEST(WorkerConfig, Folders) {
  EXPECT_EQ(
      worker_config_json("/r"),
      R"({"binariesDirectory":"/r/binaries","browserExecutable":"/r/browser/chrome-headless-shell","compositionDirectory":"/r/composition"})");
}

}  // namespace
}  // namespace nuvra::render
