// Export job commands and the encoder probe through nuvra-headless with the
// stand-in renderer runtime.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/headless_host.h"
#include "support/render_runtime.h"
#include "support/temp_dir.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

TEST(RenderCapabilities, Libx264UsableHardwareNotAndTheSecondCallIsCached) {
  if (!fs::exists(kSystemFfmpeg)) GTEST_SKIP() << "no system FFmpeg";
  TempDir tmp("nuvra-render-caps");
  // The runtime's FFmpeg logs each start, then runs the system's.
  const fs::path log = tmp / "starts.log";
  const fs::path wrapper = tmp / "ffmpeg-wrapper";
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
    if (e["hardware"] == true) {
      EXPECT_EQ(e["usable"], false) << e.dump();
      ASSERT_TRUE(e["diagnostic"].is_string()) << e.dump();
      EXPECT_FALSE(e["diagnostic"].get<std::string>().empty());
    }
  }
  const std::string starts = read_file(log);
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
  auto bad = h.call("render_output_action", {{"id", "render-1"}, {"action", "REGISTER"}});
  ASSERT_TRUE(bad.contains("error"));
  EXPECT_NE(bad["error"].get<std::string>().find("invalid args `action`"), std::string::npos) << bad.dump();
}

}  // namespace
}  // namespace nuvra::test
