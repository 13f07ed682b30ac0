// native_media_request through nuvra-headless with no renderer runtime: the
// system's FFmpeg and ffprobe on PATH prepare the clip; with none there, both
// steps fail with the runtime's sentence before anything is downloaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/headless_host.h"
#include "support/https_server.h"
#include "support/lavfi_media.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/wait.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

// Runs the media preparation of a headless host that has no renderer runtime, once with the
// system's tools on PATH and once with an empty folder there. start() builds that environment,
// declares the test server as an API origin and publishes a generated clip, so it has to come
// before any call on the host. The request returns a key while the work goes on, and settled()
// polls the overview with that key until the analysis and proxy steps have both left the queue.
// The sentence below is the error expected wherever the runtime or the tools are required.
constexpr const char* kNoRuntime =
    "The local renderer runtime is missing. Reinstall a build that includes video rendering.";

class SystemFfmpegMedia : public ::testing::Test {
 protected:
  // A host whose resources folder holds no runtime, with PATH as given.
  void start(const std::string& path) {
    fs::create_directories(dir / "resources");
    HeadlessHost::Options o;
    o.env = trust_test_ca_env();
    // The folder exists but is empty, so the host is pointed at a place where no runtime can be
    // found.
    o.env["NUVRA_RESOURCES_DIR"] = (dir / "resources").string();
    o.env["PATH"] = path;
    host = std::make_unique<HeadlessHost>(o);
    ASSERT_EQ(host->call("configure_api_origins", {{"origins", {server.origin()}}})["ok"], nullptr);
    server.on("/media/clip.mp4", Reply::text(read_file(make_test_video(dir / "clip.mp4", 2, true)), "video/mp4"));
  }

  // The entry once neither step is queued or running any more.
  Json settled(const std::string& key) {
    // Holds the newest entry seen for the key, so that if the wait runs out the caller's
    // assertions can still print the state it was stuck in.
    Json last;
    eventually(
        [&] {
          const Json overview = host->call("native_media_overview");
          for (const auto& a : overview["ok"]["assets"]) {
            if (a["key"] != key) continue;
            last = a;
            for (const char* step : {"analysis", "proxy"}) {
              // A step without a state reads as an empty string, which counts as settled.
              const std::string s = a[step].value("state", "");
              if (s == "queued" || s == "running") return false;
            }
            return true;
          }
          return false;
        },
        120s);
    return last;
  }

  // Members are destroyed in reverse order, so the host goes first, then the server it talks to,
  // then the folder that holds its resources.
  TempDir dir{"nuvra-system-ffmpeg"};
  HttpsServer server;
  std::unique_ptr<HeadlessHost> host;
};

TEST_F(SystemFfmpegMedia, WithoutARuntimeTheSystemsToolsPrepareTheClip) {
  // The fallback matters when the test process itself has no PATH, since getenv then returns null.
  start(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  Json r = host->call("native_media_request", {{"url", server.url("/media/clip.mp4")}, {"proxy", true}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  const std::string key = r["ok"]["key"];
  Json last = settled(key);
  EXPECT_EQ(last["analysis"].value("state", ""), "ready") << last.dump();
  EXPECT_EQ(last["proxy"].value("state", ""), "ready") << last.dump();
  EXPECT_EQ(last["encoder"], "libx264");
  // The clip's width, 320, has to come back through the probed metadata.
  EXPECT_EQ(last["meta"]["width"], 320);
  Json peaks = host->call("native_media_peaks", {{"key", key}});
  // Peaks are answered as raw bytes, so success shows as a "bytes" member rather than the usual
  // "ok".
  EXPECT_TRUE(peaks.contains("bytes")) << peaks.dump();
  // Export still needs the whole runtime.
  EXPECT_EQ(host->call("render_runtime_status")["ok"]["error"], kNoRuntime);
  EXPECT_EQ(host->call("render_capabilities")["error"], kNoRuntime);
}

TEST_F(SystemFfmpegMedia, WithNoFfmpegAnywhereBothStepsFailBeforeTheDownload) {
  fs::create_directories(dir / "empty-bin");
  start((dir / "empty-bin").string());
  Json r = host->call("native_media_request", {{"url", server.url("/media/clip.mp4")}, {"proxy", true}});
  // The request itself is accepted even though no tool exists; the failure appears later, in the
  // state of each step.
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  Json last = settled(r["ok"]["key"]);
  for (const char* step : {"analysis", "proxy"}) {
    EXPECT_EQ(last[step].value("state", ""), "failed") << last.dump();
    EXPECT_EQ(last[step].value("error", ""), kNoRuntime) << last.dump();
  }
  EXPECT_EQ(server.count("/media/clip.mp4"), 0u) << "nothing is downloaded without the tools";
}

}  // namespace
}  // namespace nuvra::test
