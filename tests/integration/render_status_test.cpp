// Export job commands and the encoder probe through nuvra-headless with the
// stand-in renderer runtime.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "support/build_paths.h"
#include "support/headless_host.h"
#include "support/https_server.h"
#include "support/render_runtime.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

TEST(RenderCapabilities, Libx264UsableHardwareNotAndTheSecondCallIsCached) {
  if (!fs::exists(kSystemFfmpeg)) GTEST_SKIP() << "no system FFmpeg";
  TempDir tmp("nuvra-render-caps");
  // The runtime's FFmpeg logs each start, then runs the system's.
  const fs::path log = tmp / "starts.log";
  const fs::path wrapper = tmp / "ffmpeg-wrapper";
  // The quoted "$@" passes the arguments through unchanged, and exec replaces the shell, so the
  // host sees FFmpeg's own output and exit status. Each start appends exactly one line to the log.
  write_file(wrapper, "#!/bin/sh\necho start >> '" + log.string() + "'\nexec " + kSystemFfmpeg + " \"$@\"\n");
  ::chmod(wrapper.c_str(), 0755);
  auto runtime = make_render_runtime(tmp / "resources", wrapper);
  HeadlessHost::Options o;
  o.env["NUVRA_RESOURCES_DIR"] = runtime.resources.string();
  HeadlessHost h(o);

  auto first = h.call("render_capabilities", Json::object(), 180s);
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  const Json caps = first["ok"];
  std::vector<std::string> keys;
  // Iteration follows the order of the keys in the answer, so the comparison below fails on a
  // reordered key as well as on a missing or extra one.
  for (auto it = caps.begin(); it != caps.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "version", "encoders", "error"}));
  EXPECT_EQ(caps["available"], true);
  EXPECT_TRUE(caps["error"].is_null());
  ASSERT_EQ(caps["encoders"].size(), 17u);
  for (const auto& e : caps["encoders"]) {
    std::vector<std::string> ek;
    for (auto it = e.begin(); it != e.end(); ++it) ek.push_back(it.key());
    EXPECT_EQ(ek, (std::vector<std::string>{"id", "label", "hardware", "listed", "usable", "diagnostic"}));
    if (e["id"] == "libx264") {
      EXPECT_EQ(e["label"], "H.264 \u00b7 CPU");
      EXPECT_EQ(e["usable"], true);
      EXPECT_TRUE(e["diagnostic"].is_null());
    }
    // This expects a machine on which no hardware encoder works; one usable hardware encoder would
    // fail the test. The diagnostic must be a non-empty string, where a usable libx264 has null.
    if (e["hardware"] == true) {
      EXPECT_EQ(e["usable"], false) << e.dump();
      ASSERT_TRUE(e["diagnostic"].is_string()) << e.dump();
      EXPECT_FALSE(e["diagnostic"].get<std::string>().empty());
    }
  }
  const std::string starts = read_file(log);
  // Counting newlines counts FFmpeg starts. Only a lower bound is checked, so the probe may start
  // it more often; the point is that the log is known to record starts before the cached call is
  // judged by it.
  EXPECT_GE(std::count(starts.begin(), starts.end(), '\n'), 2);

  auto second = h.call("render_capabilities", Json::object(), 60s);
  ASSERT_TRUE(second.contains("ok"));
  EXPECT_EQ(second["ok"], caps);
  EXPECT_EQ(read_file(log), starts);  // answered without starting FFmpeg
}

TEST(RenderCapabilities, WithoutARuntimeTheCallFails) {
  TempDir tmp("nuvra-render-none");
  HeadlessHost::Options o;
  o.env["NUVRA_RESOURCES_DIR"] = (tmp / "empty").string();
  fs::create_directories(tmp / "empty");
  HeadlessHost h(o);
  auto a = h.call("render_capabilities");
  ASSERT_TRUE(a.contains("error")) << a.dump();
  EXPECT_EQ(a["error"], "The local renderer runtime is missing. Reinstall a build that includes video rendering.");
}

TEST(RenderStatus, UnknownJobs) {
  HeadlessHost h;
  EXPECT_EQ(h.call("render_status", {{"id", "render-1"}})["error"], "That export job was not found");
  EXPECT_EQ(h.call("render_cancel", {{"id", "render-1"}})["error"], "That export job was not found");
  EXPECT_EQ(h.call("render_output_action", {{"id", "render-1"}, {"action", "reveal"}})["error"],
            "That export job was not found");
  EXPECT_EQ(h.call("render_provide_bearer", {{"id", "render-1"}, {"bearer", "b"}})["ok"], false);
  // The job is just as unknown here, yet the complaint is about the action, so a misspelt action
  // is refused before the job is looked up. The match is case-sensitive: "register" is accepted
  // further down.
  auto bad = h.call("render_output_action", {{"id", "render-1"}, {"action", "REGISTER"}});
  ASSERT_TRUE(bad.contains("error"));
  EXPECT_NE(bad["error"].get<std::string>().find("invalid args `action`"), std::string::npos) << bad.dump();
}

// A runtime whose node is Debian's and whose worker is the stand-in.
RenderRuntime stand_in_runtime(const fs::path& resources) {
  // The complete runtime is laid out first and then two entries are swapped for links. Each is
  // removed beforehand because create_symlink fails when the path exists.
  auto rt = make_render_runtime(resources);
  fs::remove(rt.entry("node"));
  fs::create_symlink("/usr/bin/node", rt.entry("node"));
  fs::remove(rt.entry("worker.cjs"));
  fs::create_symlink(fs::path(source_dir()) / "tests/support/worker.cjs", rt.entry("worker.cjs"));
  return rt;
}

std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

TEST(RenderStatus, FinishedJobs) {
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "no node for the stand-in worker";
  HttpsServer api;
  TempDir resources("nuvra-render-res");
  stand_in_runtime(resources.path());
  TempDir out("nuvra-render-out");
  HeadlessHost::Options o;
  o.env = trust_test_ca_env();
  o.env["NUVRA_RESOURCES_DIR"] = resources.path().string();
  HeadlessHost h(o);
  ASSERT_TRUE(h.call("configure_api_origins", {{"origins", {api.origin()}}}).contains("ok"));
  auto start = [&](const fs::path& dest) {
    // Queued ahead of render_start, which needs the save panel's answer to learn the destination.
    h.send({{"dialog", dest.string()}});
    Json snapshot{{"durationInFrames", 6}, {"fps", 30}, {"width", 320}, {"height", 240}, {"overlays", Json::array()}};
    auto r = h.call("render_start",
                    {{"snapshot", snapshot},
                     {"encoder", "libx264"},
                     {"options", nullptr},
                     {"fileName", "clip"},
                     {"apiBase", api.origin()},
                     {"apiKey", "key"}},
                    30s);
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    // The expectation above does not stop the test, so after a refused start this conversion of a
    // null id throws and ends it there.
    return r["ok"]["id"].get<std::string>();
  };
  // Matching the payload against the id keeps another job's event from counting. An empty result
  // means that 120 s passed without it.
  auto finished = [&](const std::string& id) {
    return h.wait_for([&](const Json& l) { return l.value("event", "") == "render-finished" && l["payload"] == id; },
                      120s);
  };

  const fs::path dest = out / "clip.mp4";
  const std::string id = start(dest);
  ASSERT_TRUE(finished(id));
  auto st = h.call("render_status", {{"id", id}});
  ASSERT_TRUE(st.contains("ok")) << st.dump();
  const Json done = st["ok"];
  EXPECT_EQ(keys_of(done),
            (std::vector<std::string>{"id", "phase", "progress", "renderedFrames", "encodedFrames", "totalFrames",
                                      "encoder", "outputPath", "size", "width", "height", "fps", "error"}));
  ASSERT_EQ(done["phase"], "done") << done.dump();
  EXPECT_EQ(done["progress"], 1.0);
  EXPECT_EQ(done["totalFrames"], 6);
  EXPECT_EQ(done["outputPath"], dest.string());
  // The reported size must equal the bytes on disk, so the record has to describe the finished
  // file.
  EXPECT_EQ(done["size"], fs::file_size(dest));
  EXPECT_TRUE(done["error"].is_null());

  // The thread has ended: nothing to cancel, the record stays readable.
  EXPECT_EQ(h.call("render_cancel", {{"id", id}})["error"], "The export has already stopped");
  // Comparing with the earlier record shows that the refused cancel changed nothing, neither the
  // phase nor the error.
  EXPECT_EQ(h.call("render_status", {{"id", id}})["ok"], done);
  // Its preparation is over: a bearer now is not kept.
  EXPECT_EQ(h.call("render_provide_bearer", {{"id", id}, {"bearer", "later"}})["ok"], false);

  EXPECT_EQ(h.call("render_output_action", {{"id", id}, {"action", "register"}})["ok"], dest.string());
  EXPECT_TRUE(h.call("render_output_action", {{"id", id}, {"action", "open"}})["ok"].is_null());
  // The call's null answer alone does not show that anything was opened; the platform request the
  // host emits does, and its URI must name the exported file.
  auto opened = h.wait_platform("open");
  ASSERT_TRUE(opened);
  EXPECT_NE((*opened)["uri"].get<std::string>().find("clip.mp4"), std::string::npos);
  EXPECT_TRUE(h.call("render_output_action", {{"id", id}, {"action", "reveal"}})["ok"].is_null());
  ASSERT_TRUE(h.wait_platform("reveal"));
  // Deleted only after the actions that need the file. The job's record still says done, so the
  // error below has to come from looking at the disk when the action is asked for.
  fs::remove(dest);
  EXPECT_EQ(h.call("render_output_action", {{"id", id}, {"action", "open"}})["error"],
            "The exported file is no longer there. It may have been moved or deleted.");
}

}  // namespace
}  // namespace nuvra::test
