// What the export tests share: a headless host trusting the test CA with the
// stand-in renderer runtime (tests/support/worker.cjs under Debian's node),
// the studio's API on a loopback HTTPS server, and ways to look at the
// worker's processes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "support/headless_host.h"
#include "support/https_server.h"
#include "support/stand_in_worker.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/wait.h"

namespace nuvra::test {

inline constexpr const char* kPlanPath = "/v1/assets/render-plan";

inline bool terminal(const std::string& phase) { return phase == "done" || phase == "error" || phase == "cancelled"; }

// Alive and not a zombie.
inline bool process_running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Any process left in the group (zombies do not count).
inline bool group_running(int pgid) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != "Z") return true;
  }
  return false;
}

inline Json timeline(std::uint64_t frames = 30, std::uint64_t fps = 30) {
  return Json{{"durationInFrames", frames}, {"fps", fps}, {"width", 320}, {"height", 240}, {"overlays", Json::array()}};
}

class RenderFixture : public ::testing::Test {
 protected:
  void SetUp() override { start_host(); }

  void start_host() { host = make_host(); }

  // A host with the API declared; in `home` when given (a private one else).
  std::unique_ptr<HeadlessHost> make_host(std::optional<std::filesystem::path> home = std::nullopt) {
    HeadlessHost::Options o;
    o.env = trust_test_ca_env();
    o.env["NUVRA_RESOURCES_DIR"] = resources.path().string();
    o.env["LANG"] = "C.UTF-8";
    for (const auto& [k, v] : extra_env) o.env[k] = v;
    o.home = std::move(home);
    auto h = std::make_unique<HeadlessHost>(o);
    auto r = h->call("configure_api_origins", {{"origins", {api.origin()}}});
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    return h;
  }

  Json args(Json snapshot, std::string encoder = "libx264", Json options = nullptr) {
    return Json{{"snapshot", std::move(snapshot)}, {"encoder", std::move(encoder)}, {"options", std::move(options)},
                {"fileName", "My Project"},        {"apiBase", api.origin()},       {"apiKey", "key-secret-1"}};
  }

  // render_start with the save panel answered by `dest` (null: dismissed).
  Json start(const Json& a, const Json& dest) {
    host->send({{"dialog", dest}});
    return host->call("render_start", a, 30s);
  }
  Json start_ok(const Json& a, const std::filesystem::path& dest) {
    auto r = start(a, dest.string());
    EXPECT_TRUE(r.contains("ok") && r["ok"].is_object()) << r.dump();
    return r.value("ok", Json());
  }

  Json status(const std::string& id) {
    auto r = host->call("render_status", {{"id", id}});
    return r.value("ok", Json());
  }
  // Polls until the job's phase satisfies `pred`.
  Json wait_status(const std::string& id, const std::function<bool(const Json&)>& pred,
                   std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    Json s;
    for (;;) {
      s = status(id);
      if (s.is_object() && pred(s)) return s;
      if (std::chrono::steady_clock::now() > end) return s;
      std::this_thread::sleep_for(10ms);
    }
  }
  Json wait_final(const std::string& id, std::chrono::milliseconds limit = 60s) {
    return wait_status(
        id, [](const Json& s) { return terminal(s.value("phase", "")); }, limit);
  }
  bool finished_event(const std::string& id) {
    return host
        ->wait_for([&](const Json& l) { return l.value("event", "") == "render-finished" && l["payload"] == id; }, 120s)
        .has_value();
  }
  // Waits for the stand-in's record of itself.
  Json wait_record(const std::filesystem::path& file) {
    return eventually([&] { return std::filesystem::exists(file); }) ? Json::parse(read_file(file)) : Json();
  }
  std::filesystem::path render_assets() const { return host->cache_dir() / "render-assets"; }
  bool render_assets_empty() const {
    return !std::filesystem::exists(render_assets()) || std::filesystem::is_empty(render_assets());
  }

  std::map<std::string, std::string> extra_env;  // set before SetUp
  HttpsServer api;
  TempDir resources{"nuvra-render-res"};
  RenderRuntime runtime = make_stand_in_runtime(resources.path());
  TempDir out{"nuvra-render-out"};
  std::unique_ptr<HeadlessHost> host;
};

}  // namespace nuvra::test
