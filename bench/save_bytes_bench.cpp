// save_bytes with a 512 MiB raw body through nuvra-headless, against cp of
// the same file on the same disk. The body travels as Base64 inside one JSON
// line, so the host's share (line read, JSON parse, Base64 decode) is shown
// apart: the write path alone (part file, fsync, rename, as save_bytes runs
// it) is measured in this process too. Reports throughput and the peak
// resident memory (VmHWM) of the nuvra-headless process.
//
//   ./dev bench --benchmark_filter=Save
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/files/part_file.h"
#include "bench_support.h"
#include "benchmark_guard.h"
#include "runtime/base64.h"
#include "support/headless_host.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using nuvra::test::HeadlessHost;
using nuvra::test::TempDir;
namespace fs = std::filesystem;

constexpr std::size_t kBodySize = std::size_t(512) << 20;

const std::vector<std::uint8_t>& body() {
  static const std::vector<std::uint8_t> b = [] {
    std::vector<std::uint8_t> v(kBodySize);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& c : v) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = std::uint8_t(x);
    }
    return v;
  }();
  return b;
}

// The same disk for every case: one folder under the system's temp folder.
TempDir& folder() {
  static TempDir* d = new TempDir("nuvra-save-bench");
  return *d;
}

nuvra::bench::BestTimes g_seconds;
long g_peak_kib = -1, g_idle_peak_kib = -1;

void record(const std::string& key, double seconds) { g_seconds.record(key, seconds); }

bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  int status = 0;
  return posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) == 0 &&
         waitpid(child, &status, 0) >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_SaveBytesHeadless(benchmark::State& state) {
  const std::string line = R"({"call":1,"cmd":"save_bytes","body":")" + nuvra::rt::base64_encode(body()) +
                           R"(","headers":{"x-nuvra-file-name":"bench.bin"}})";
  const fs::path target = folder() / "saved.bin";
  for (auto _ : state) {
    HeadlessHost host;  // a fresh process for each peak
    const int pid = nuvra::bench::headless_pid();
    g_idle_peak_kib = nuvra::bench::peak_rss_kib(pid);
    host.send({{"dialog", target.string()}});
    auto start = std::chrono::steady_clock::now();
    host.send_raw(line);
    auto answer = host.wait_answer(1, 600s);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!answer.contains("ok") || fs::file_size(target) != kBodySize) {
      state.SkipWithError(answer.dump().c_str());
      break;
    }
    state.SetIterationTime(seconds);
    record("headless", seconds);
    g_peak_kib = nuvra::bench::peak_rss_kib(pid);
    state.counters["host_VmHWM_MiB"] = double(g_peak_kib) / 1024;
    fs::remove(target);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kBodySize));
}

// What save_bytes does once the body is in memory.
void BM_SaveBytesWritePath(benchmark::State& state) {
  const fs::path target = folder() / "written.bin";
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = nuvra::files::write_file_atomically(target, body());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    state.SetIterationTime(seconds);
    record("write", seconds);
    fs::remove(target);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kBodySize));
}

// cp of the same bytes on the same disk; `sync` adds the flush save_bytes does.
void BM_CpCommand(benchmark::State& state) {
  const bool flush = state.range(0) != 0;
  const fs::path source = folder() / "source.bin";
  if (!fs::exists(source))
    std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(body().data()), kBodySize);
  const fs::path target = folder() / "copy.bin";
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bool ok = run({"cp", source.string(), target.string()}) && (!flush || run({"sync", target.string()}));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("cp failed");
      break;
    }
    state.SetIterationTime(seconds);
    record(flush ? "cp+sync" : "cp", seconds);
    fs::remove(target);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kBodySize));
}

NUVRA_BENCHMARK(BM_SaveBytesHeadless)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
NUVRA_BENCHMARK(BM_SaveBytesWritePath)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
NUVRA_BENCHMARK(BM_CpCommand)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  nuvra::test::run_under_guard();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto rate = [](const char* key) { return g_seconds.has(key) ? 512.0 / g_seconds[key] : 0.0; };
  std::printf(
      "512 MiB: save_bytes via nuvra-headless %.0f MiB/s; its write path alone %.0f MiB/s; "
      "cp %.0f MiB/s; cp+sync %.0f MiB/s\n",
      rate("headless"), rate("write"), rate("cp"), rate("cp+sync"));
  if (g_peak_kib > 0) {
    std::printf("nuvra-headless VmHWM: %.1f MiB after the save (%.1f MiB before the call)\n", double(g_peak_kib) / 1024,
                double(g_idle_peak_kib) / 1024);
  }
  return 0;
}
