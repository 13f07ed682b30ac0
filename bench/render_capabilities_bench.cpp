// render_capabilities through nuvra-headless with the stand-in runtime: the
// first call of a run (two listing commands, then the test encodes four at a
// time) against the same FFmpeg commands run by hand one after the other, and
// the cost of a call answered from the cache.
//
//   ./dev bench --benchmark_filter=Capabilities
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "benchmark_guard.h"
#include "render_runtime/capabilities.h"
#include "runtime/child_process.h"
#include "support/headless_host.h"
#include "support/render_runtime.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nuvra::test::HeadlessHost;
using nuvra::test::Json;
using nuvra::test::TempDir;
namespace fs = std::filesystem;
namespace render_runtime = nuvra::render_runtime;
namespace rt = nuvra::rt;

struct Fixture {
  TempDir tmp{"nuvra-caps-bench"};
  nuvra::test::RenderRuntime runtime = nuvra::test::make_render_runtime(tmp / "resources");
  HeadlessHost::Options options() const {
    HeadlessHost::Options o;
    o.env["NUVRA_RESOURCES_DIR"] = runtime.resources.string();
    return o;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double call_seconds(HeadlessHost& h) {
  auto t0 = std::chrono::steady_clock::now();
  auto a = h.call("render_capabilities", Json::object(), 300s);
  auto t1 = std::chrono::steady_clock::now();
  if (!a.contains("ok")) throw std::runtime_error("render_capabilities failed: " + a.dump());
  return std::chrono::duration<double>(t1 - t0).count();
}

// A new host each time: the cache lives for one run.
void BM_CapabilitiesFirstCall(benchmark::State& state) {
  for (auto _ : state) {
    HeadlessHost h(fixture().options());
    state.SetIterationTime(call_seconds(h));
  }
}
NUVRA_BENCHMARK(BM_CapabilitiesFirstCall)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

rt::CapturedRun run(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  rt::SpawnOptions o;
  o.program = nuvra::test::kSystemFfmpeg;
  o.args = args;
  auto r = rt::run_captured(o, limit, 1 << 20);
  if (!r) throw std::runtime_error(r.error());
  return *r;
}

// The same commands, one after the other, without the program.
void BM_CapabilitiesTestEncodesByHand(benchmark::State& state) {
  std::size_t encodes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    run({"-hide_banner", "-version"}, 5s);
    const auto listing = run({"-hide_banner", "-encoders"}, 5s);
    encodes = 0;
    for (const auto& row : render_runtime::known_encoders()) {
      if (!render_runtime::encoder_listed(listing.out, row.id)) continue;
      run(render_runtime::test_encode_args(row.id), 10s);
      ++encodes;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["test_encodes"] = double(encodes);
}
NUVRA_BENCHMARK(BM_CapabilitiesTestEncodesByHand)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_CapabilitiesCachedCall(benchmark::State& state) {
  HeadlessHost h(fixture().options());
  call_seconds(h);  // fills the cache
  for (auto _ : state) state.SetIterationTime(call_seconds(h));
}
NUVRA_BENCHMARK(BM_CapabilitiesCachedCall)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

NUVRA_GUARDED_BENCHMARK_MAIN()
