// download_url against the curl command, side by side: the same body from the
// same loopback HTTPS server into a file. Reports each one's throughput, the
// ratio, and the peak resident memory (VmHWM) of the nuvra-headless process
// after each size, which must not grow with the size of the file.
//
//   ./dev bench --benchmark_filter=Download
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

#include "bench_support.h"
#include "benchmark_guard.h"
#include "support/headless_host.h"
#include "support/https_server.h"
#include "support/test_ca.h"

// Both benchmarks fetch from one shared server, time each transfer with their own clock and give
// the seconds to the library and to g_seconds, under keys such as "nuvra/32" and "curl/32". Once
// the runs are over, main pairs those keys by size and prints the comparison. The sizes 32 and 256
// stand in server(), in the registrations and in main, and must agree.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using nuvra::test::HeadlessHost;
using nuvra::test::HttpsServer;
using nuvra::test::Json;
using nuvra::test::Reply;
using nuvra::test::TempDir;
namespace fs = std::filesystem;

// Created on first use and never deleted, so no destructor runs at exit. The shift turns MiB into
// bytes: 32 << 20 is 33,554,432.
HttpsServer& server() {
  static HttpsServer* s = [] {
    auto* srv = new HttpsServer();
    for (std::uint64_t mib : {32, 256}) srv->on("/" + std::to_string(mib) + ".bin", Reply::bytes(mib << 20));
    return srv;
  }();
  return *s;
}

nuvra::bench::BestTimes g_seconds;
std::map<std::uint64_t, long> g_peak_kib;

void record(const std::string& key, double seconds) { g_seconds.record(key, seconds); }

void BM_DownloadUrl(benchmark::State& state) {
  const std::uint64_t mib = state.range(0);
  HeadlessHost::Options opts;
  opts.env = nuvra::test::trust_test_ca_env();
  // Each size gets its own host because a memory high-water mark never falls: in a shared one, an
  // earlier size's peak could hide a later one's.
  HeadlessHost host(opts);
  const int pid = nuvra::bench::headless_pid();
  auto declared = host.call("configure_api_origins", {{"origins", {server().origin()}}});
  // An error set here makes the loop run zero times; with no time recorded, main leaves this size
  // out.
  if (!declared.contains("ok")) state.SkipWithError(declared.dump().c_str());
  TempDir out("nuvra-bench");
  const std::string url = server().url("/" + std::to_string(mib) + ".bin");
  for (auto _ : state) {
    const fs::path target = out / "download.bin";
    host.send({{"dialog", target.string()}});
    auto start = std::chrono::steady_clock::now();
    auto answer = host.call("download_url", {{"url", url}, {"fileName", "download.bin"}}, 600s);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The "ok" test comes first because file_size throws when the file does not exist; the exact
    // size keeps a short body from counting as a fast one.
    if (!answer.contains("ok") || fs::file_size(target) != (mib << 20)) {
      state.SkipWithError(answer.dump().c_str());
      break;
    }
    state.SetIterationTime(seconds);
    record("nuvra/" + std::to_string(mib), seconds);
    fs::remove(target);
  }
  // Read while host is still in scope, since /proc holds the mark only for a live process.
  const long peak = nuvra::bench::peak_rss_kib(pid);
  g_peak_kib[mib] = peak;
  state.counters["peak_rss_MiB"] = double(peak) / 1024;
  state.SetBytesProcessed(std::int64_t(state.iterations() * (mib << 20)));
}

void BM_CurlCommand(benchmark::State& state) {
  const std::uint64_t mib = state.range(0);
  TempDir out("nuvra-bench");
  const std::string url = server().url("/" + std::to_string(mib) + ".bin");
  const std::string ca = nuvra::test::test_ca().ca_file.string();
  for (auto _ : state) {
    const std::string target = (out / "download.bin").string();
    std::vector<std::string> args = {"curl", "--silent", "--fail", "--cacert", ca, "--output", target, url};
    std::vector<char*> argv;
    // These pointers reach into args, which must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The span includes starting curl and its exit, while BM_DownloadUrl starts its clock with the
    // host already running.
    auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    int status = 0;
    // waitpid runs only for a child that started, and status is read only once waitpid has
    // succeeded.
    if (posix_spawnp(&child, "curl", nullptr, nullptr, argv.data(), environ) != 0 || waitpid(child, &status, 0) < 0 ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    record("curl/" + std::to_string(mib), seconds);
    fs::remove(target);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * (mib << 20)));
}

NUVRA_BENCHMARK(BM_DownloadUrl)->Arg(32)->Arg(256)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
NUVRA_BENCHMARK(BM_CurlCommand)->Arg(32)->Arg(256)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  nuvra::test::run_under_guard();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (std::uint64_t mib : {32, 256}) {
    const std::string n = std::to_string(mib);
    // A filter that picks one benchmark, or a run skipped before its first time, leaves a key
    // missing and no ratio to form.
    if (!g_seconds.has("nuvra/" + n) || !g_seconds.has("curl/" + n)) continue;
    // For 256 MiB in 0.5 s against curl's 0.4 s this gives 512 and 640 MiB/s, ratio 0.80; above 1
    // means download_url was faster.
    double ours = double(mib) / g_seconds["nuvra/" + n], curl = double(mib) / g_seconds["curl/" + n];
    std::printf("%3llu MiB: download_url %.0f MiB/s, curl %.0f MiB/s, ratio %.2f; nuvra-headless peak RSS %.1f MiB\n",
                static_cast<unsigned long long>(mib), ours, curl, ours / curl, double(g_peak_kib[mib]) / 1024);
  }
  return 0;
}
