// render_start end to end through nuvra-headless and the stand-in worker:
//   Overhead  a 10 s 1080p30 timeline with libx264: the wall time from the
//             call to "render-finished" and the stand-in's own FFmpeg time;
//             their difference is what the program, node and the protocol add.
//   Memory    peak resident memory (VmHWM) of nuvra-headless before and after
//             exporting a 16 MiB snapshot (a 1 s 320x240 timeline padded).
//
//   ./dev bench --benchmark_filter=RenderExport
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "benchmark_guard.h"
#include "support/headless_host.h"
#include "support/stand_in_worker.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nuvra::test::HeadlessHost;
using nuvra::test::Json;
using nuvra::test::TempDir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What one export yields. A run that fails early comes back with these defaults, so callers test
// `done` before they use the times.
struct Export {
  double wall_s = 0;
  double render_s = 0;
  bool done = false;
};

// One headless host with its folders, kept for all the exports of a benchmark. Members are
// destroyed in reverse order, so the host goes before the folders it works in.
struct Studio {
  TempDir resources{"nuvra-render-bench-res"};
  TempDir out{"nuvra-render-bench-out"};
  nuvra::test::RenderRuntime runtime = nuvra::test::make_stand_in_runtime(resources.path());
  std::unique_ptr<HeadlessHost> host;
  int n = 0;

  Studio() {
    HeadlessHost::Options o;
    o.env["NUVRA_RESOURCES_DIR"] = resources.path().string();
    host = std::make_unique<HeadlessHost>(o);
    // The same origin as the `apiBase` that run() passes to render_start.
    host->call("configure_api_origins", {{"origins", {"https://api.nuvra.test"}}});
  }

  Export run(Json snapshot) {
    // `n` is raised only in the next line, so both names of one run share a number: timing-0 with
    // export-0.mp4.
    const auto timing = out / ("timing-" + std::to_string(n));
    const auto dest = out / ("export-" + std::to_string(n++) + ".mp4");
    snapshot["standInWorker"] = {{"timingFile", timing.string()}};
    Json args = {
        {"snapshot", std::move(snapshot)},     {"encoder", "libx264"}, {"options", nullptr}, {"fileName", "bench"},
        {"apiBase", "https://api.nuvra.test"}, {"apiKey", "k"}};
    Export e;
    auto t0 = Clock::now();
    // The destination is sent ahead of render_start, so that the answer to its dialog is already
    // there.
    host->send({{"dialog", dest.string()}});
    auto r = host->call("render_start", args, 60s);
    if (!r.contains("ok") || !r["ok"].is_object()) return e;
    const std::string id = r["ok"]["id"];
    // render_start answers with an id only; the end of the export comes later as an event.
    // Matching the payload passes over events of any other render.
    auto fin = host->wait_for(
        [&](const Json& l) { return l.value("event", "") == "render-finished" && l["payload"] == id; }, 600s);
    // The clock is read before render_status is asked, so that query does not count as export
    // time.
    e.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
    auto s = host->call("render_status", {{"id", id}});
    e.done = fin && s["ok"]["phase"] == "done";
    // The file holds microseconds: 2500000 becomes 2.5 s. Without a file render_s stays 0.
    if (fs::exists(timing)) e.render_s = std::stod(nuvra::test::read_file(timing)) / 1e6;
    fs::remove(dest);
    return e;
  }
};

void BM_RenderExportOverhead1080p(benchmark::State& state) {
  Studio studio;
  Json snapshot = {
      {"durationInFrames", 300}, {"fps", 30}, {"width", 1920}, {"height", 1080}, {"overlays", Json::array()}};
  double best_overhead = 1e9, wall = 0, render = 0;
  for (auto _ : state) {
    auto e = studio.run(snapshot);
    if (!e.done) {
      state.SkipWithError("export failed");
      return;
    }
    state.SetIterationTime(e.wall_s);
    // The three figures are kept from one and the same run. With 4.0 s wall and 3.7 s render, then
    // 3.9 s and 3.5 s, the first run stays, since 0.3 s is less than 0.4 s.
    if (e.wall_s - e.render_s < best_overhead) {
      best_overhead = e.wall_s - e.render_s;
      wall = e.wall_s;
      render = e.render_s;
    }
  }
  state.counters["wall_s"] = wall;
  state.counters["worker_render_s"] = render;
  state.counters["overhead_ms"] = best_overhead * 1000;
}
NUVRA_BENCHMARK(BM_RenderExportOverhead1080p)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_RenderExportPeakMemory16MiB(benchmark::State& state) {
  Studio studio;
  const int pid = nuvra::bench::headless_pid();
  // Read before the first export, because the peak of a process only rises.
  const long before = nuvra::bench::peak_rss_kib(pid);
  Json snapshot = {{"durationInFrames", 30}, {"fps", 30}, {"width", 320}, {"height", 240}, {"overlays", Json::array()}};
  // Padded to 16 MiB of compact JSON with the stand-in's own member included.
  Json probe = snapshot;
  // run() will add this same member with `n` at 0, so the probe has the exact length of what is
  // sent apart from the padding.
  probe["standInWorker"] = {{"timingFile", (studio.out / "timing-0").string()}};
  // The member's own frame, `,"pad":""`, takes 9 bytes. If the probe were 150 bytes long, the pad
  // would be 16,777,216 - 150 - 9 = 16,777,057 letters.
  snapshot["pad"] = std::string(16'777'216 - probe.dump().size() - std::string(R"(,"pad":"")").size(), 'p');
  for (auto _ : state) {
    auto e = studio.run(snapshot);
    if (!e.done) {
      state.SkipWithError("export failed");
      return;
    }
    state.SetIterationTime(e.wall_s);
  }
  state.counters["peak_before_MiB"] = before / 1024.0;
  state.counters["peak_after_MiB"] = nuvra::bench::peak_rss_kib(pid) / 1024.0;
}
NUVRA_BENCHMARK(BM_RenderExportPeakMemory16MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

NUVRA_GUARDED_BENCHMARK_MAIN()
