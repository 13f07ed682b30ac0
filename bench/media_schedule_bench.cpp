// The media scheduler under load: 200 clips requested at once (analysis and
// proxy each) from a loopback HTTPS server, the host pinned to two cores,
// timed from the first request to the last "ready"; against the same FFmpeg
// work (probe, analysis, proxy encode of every clip) run back to back on the
// same two cores. The ratio shows what the scheduling, the downloads and the
// bookkeeping cost on top of FFmpeg.
//
//   build/bench/media_schedule_bench [clips]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"
#include "benchmark_guard.h"
#include "native_media/analysis.h"
#include "native_media/encoders.h"
#include "native_media/ffmpeg_runner.h"
#include "native_media/proxy.h"
#include "native_media/tools.h"
#include "runtime/child_process.h"
#include "support/build_paths.h"
#include "support/headless_host.h"
#include "support/https_server.h"
#include "support/lavfi_media.h"
#include "support/render_runtime.h"
#include "support/test_ca.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nuvra::test::HeadlessHost;
using nuvra::test::HttpsServer;
using nuvra::test::Json;
using nuvra::test::Reply;
using nuvra::test::TempDir;
namespace fs = std::filesystem;
namespace nm = nuvra::native_media;

constexpr const char* kCores = "0,1";
constexpr double kClipSeconds = 2;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool pinned_run(const std::string& program, const std::vector<std::string>& args) {
  nuvra::rt::SpawnOptions o;
  o.program = "/usr/bin/taskset";
  o.args = {"-c", kCores, program};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.out = nuvra::rt::Stdio::Null;
  auto r = nuvra::rt::run_captured(o, 600s);
  if (!r || !r->status.success()) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(), r ? r->err.c_str() : r.error().c_str());
    return false;
  }
  return true;
}

// The FFmpeg work of one clip as the passes do it: probe, analysis run (PCM
// to standard output, here discarded), proxy encode with libx264.
bool ffmpeg_work(const fs::path& source, const fs::path& out_dir, int i) {
  std::vector<std::string> probe = {"-v", "error"};
  for (auto& a : nm::source_format_args()) probe.push_back(a);
  for (const char* a : {"-print_format", "json", "-show_entries",
                        "format=duration:stream=codec_type,width,height,duration:stream_disposition=attached_pic:"
                        "stream_side_data=rotation",
                        "-i"}) {
    probe.push_back(a);
  }
  probe.push_back(source.string());
  if (!pinned_run(nuvra::test::kSystemFfprobe, probe)) return false;
  const auto source_args = nm::ffmpeg_source_args(source);
  const auto layout = nm::compute_sprite_layout(kClipSeconds);
  const std::string sprite = (out_dir / ("s" + std::to_string(i) + ".jpg")).string();
  if (!pinned_run(nuvra::test::kSystemFfmpeg, nm::analysis_args(source_args, true, true, layout, sprite))) {
    return false;
  }
  const std::string proxy = (out_dir / ("p" + std::to_string(i) + ".mp4")).string();
  return pinned_run(nuvra::test::kSystemFfmpeg, nm::proxy_args(source_args, nm::kLibx264, true, proxy));
}

bool is_ready(const Json& entry) {
  return entry["analysis"].value("state", "") == "ready" && entry["proxy"].value("state", "") == "ready";
}

int run_schedule(int argc, char** argv) {
  const int clips = argc > 1 ? std::atoi(argv[1]) : 200;
  TempDir work("nuvra-sched-bench");
  const fs::path clip = nuvra::test::make_test_video(work / "clip.mp4", kClipSeconds, true);
  std::string bytes;
  {
    std::FILE* f = std::fopen(clip.c_str(), "rb");
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
    std::fclose(f);
  }
  HttpsServer server;
  for (int i = 0; i < clips; ++i) server.on("/clip" + std::to_string(i) + ".mp4", Reply::text(bytes, "video/mp4"));
  nuvra::test::make_render_runtime(work / "resources");

  // The host, pinned.
  HeadlessHost::Options o;
  o.env = nuvra::test::trust_test_ca_env();
  o.env["NUVRA_RESOURCES_DIR"] = (work / "resources").string();
  o.program = "/usr/bin/taskset";
  o.args = {"-c", kCores, nuvra::test::headless_path()};
  HeadlessHost host(o);
  const int pid = nuvra::bench::headless_pid();
  host.call("configure_api_origins", {{"origins", {server.origin()}}});
  // The service is created (and its start-up maintenance run) before timing.
  host.call("native_media_overview");

  const auto start = Clock::now();
  std::vector<int> calls;
  for (int i = 0; i < clips; ++i) {
    calls.push_back(host.start_call("native_media_request",
                                    {{"url", server.url("/clip" + std::to_string(i) + ".mp4")}, {"proxy", true}}));
  }
  std::set<std::string> keys;
  for (int id : calls) {
    Json r = host.wait_answer(id, 120s);
    if (!r.contains("ok")) {
      std::fprintf(stderr, "request failed: %s\n", r.dump().c_str());
      return 1;
    }
    keys.insert(r["ok"]["key"].get<std::string>());
  }
  std::set<std::string> ready;
  auto last = host.wait_for(
      [&](const Json& l) {
        if (l.value("event", "") != "native-media:update") return false;
        const Json& p = l["payload"];
        if (p["analysis"].value("state", "") == "failed" || p["proxy"].value("state", "") == "failed") {
          std::fprintf(stderr, "failed: %s\n", p.dump().c_str());
        }
        if (is_ready(p)) ready.insert(p["key"].get<std::string>());
        return ready.size() == keys.size();
      },
      3600s);
  const double nuvra_s = seconds_since(start);
  if (!last) {
    std::fprintf(stderr, "only %zu of %zu clips became ready\n", ready.size(), keys.size());
    return 1;
  }
  const long peak = nuvra::bench::peak_rss_kib(pid);
  host.quit();

  // The same FFmpeg work back to back.
  const auto base_start = Clock::now();
  for (int i = 0; i < clips; ++i) {
    if (!ffmpeg_work(clip, work.path(), i)) return 1;
  }
  const double ffmpeg_s = seconds_since(base_start);

  std::printf("media schedule: %d clips of %.0f s 320x240 on cores %s\n", clips, kClipSeconds, kCores);
  std::printf("  nuvra (request to last ready) %8.2f s   peak RSS %.1f MiB\n", nuvra_s, double(peak) / 1024);
  std::printf("  FFmpeg work back to back      %8.2f s\n", ffmpeg_s);
  std::printf("  ratio                         %8.3f (aim <= 1.1)\n", nuvra_s / ffmpeg_s);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  nuvra::test::run_under_guard();
  try {
    return run_schedule(argc, argv);
  } catch (const std::exception& e) {
    // A fixture whose program is missing: no figure, and nothing left behind.
    std::fprintf(stderr, "media_schedule_bench: skipped: %s\n", e.what());
    return 0;
  }
}
