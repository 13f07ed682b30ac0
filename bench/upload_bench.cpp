// upload_path against the curl command, side by side: the same file PUT to
// the same loopback HTTPS storage (the API's presign and record on a second
// loopback server). Reports each one's throughput, the ratio, the peak
// resident memory (VmHWM) of the nuvra-headless process for each file size,
// which must not grow with the file, and how long a cancel takes to end an
// upload in the middle of its transfer.
//
//   ./dev bench --benchmark_filter=Upload
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "benchmark_guard.h"
#include "integration/upload_fixture.h"

// Handed to posix_spawnp, so curl runs with this process's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using nuvra::test::HeadlessHost;
using nuvra::test::Json;
using nuvra::test::StreamingServer;
using nuvra::test::TempDir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both answer in one write with TCP no-delay, so neither adds a delayed-ACK
// pause to the request/answer exchanges that are timed.
struct Servers {
  StreamingServer api;
  StreamingServer storage;
  Servers() {
    storage.count_only();
    const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
    // The presign answer sends the upload on to the storage server, to the same /bucket/obj that
    // the curl benchmark PUTs to.
    api.answer("/v1/assets/uploads/presign",
               {200, json, Json{{"uploadUrl", storage.url("/bucket/obj")}, {"assetUrl", "assets/obj"}}.dump()});
    api.answer("/v1/assets/uploads/record", {200, json, R"({"url":"https://cdn.example/obj"})"});
  }
};

// Built on first use and shared by the benchmarks, so a setting changed on a server, such as its
// pace, lasts until it is set back.
Servers& servers() {
  static Servers* s = new Servers();
  return *s;
}

TempDir& files() {
  static TempDir* d = new TempDir("nuvra-upload-bench");
  return *d;
}

// A file of `mib` MiB of non-repeating bytes, written once per run.
fs::path sample(std::uint64_t mib) {
  auto p = files() / (std::to_string(mib) + ".bin");
  // The curl benchmark gets the very file that upload_path sent, and the cost of writing it falls
  // outside both timed parts.
  if (fs::exists(p)) return p;
  std::ofstream out(p, std::ios::binary);
  std::vector<char> block(1 << 20);
  // A fixed, non-zero start: the bytes are the same in every run, and a xorshift state of zero
  // would stay zero. The state carries on from block to block, so the blocks differ.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t m = 0; m < mib; ++m) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      // Eight bytes at a time; 1 MiB divides evenly by 8, so the last copy ends exactly at the
      // block's end.
      std::memcpy(block.data() + i, &x, 8);
    }
    out.write(block.data(), std::streamsize(block.size()));
  }
  return p;
}

// Filled by the benchmarks and read by main for the summary. Keys are the tool and the size in
// MiB, such as "nuvra/32" and "curl/32".
nuvra::bench::BestTimes g_seconds;
std::map<std::uint64_t, long> g_peak_kib;
std::vector<double> g_cancel_ms;

void record(const std::string& key, double seconds) { g_seconds.record(key, seconds); }

// Starts a host that accepts the test servers' certificates and declares both origins to it. On a
// refusal the host is still returned, but the state is marked as failed, so the caller's loop runs
// no iteration.
std::unique_ptr<HeadlessHost> start_host(benchmark::State& state) {
  HeadlessHost::Options opts;
  opts.env = nuvra::test::trust_test_ca_env();
  auto host = std::make_unique<HeadlessHost>(opts);
  auto declared =
      host->call("configure_api_origins", {{"origins", {servers().api.origin(), servers().storage.origin()}}});
  if (!declared.contains("ok")) state.SkipWithError(declared.dump().c_str());
  return host;
}

void BM_UploadPath(benchmark::State& state) {
  const std::uint64_t mib = state.range(0);
  const fs::path file = sample(mib);
  auto host = start_host(state);  // a fresh host per size: its VmHWM belongs to this size
  const int pid = nuvra::bench::headless_pid();
  // Names the file as dropped before upload_path is called with its path. Once is enough for all
  // the iterations on this host.
  host->send({{"desktop", "drop"}, {"paths", {file.string()}}});
  const Json args = {{"apiBase", servers().api.origin()}, {"bearer", "bench"}, {"path", file.string()}};
  for (auto _ : state) {
    auto start = Clock::now();
    auto answer = host->call("upload_path", args, 600s);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    auto puts = servers().storage.bodies();
    // A good answer alone is not enough: the storage must have received the whole file. For 32 MiB
    // the last body has to be 32 << 20 = 33,554,432 bytes.
    if (!answer.contains("ok") || answer["ok"]["status"] != 201 || puts.empty() || puts.back().size != (mib << 20)) {
      state.SkipWithError(answer.dump().c_str());
      break;
    }
    state.SetIterationTime(seconds);
    record("nuvra/" + std::to_string(mib), seconds);
  }
  // Read while the host still runs, after the last iteration, so it is the peak over all the
  // uploads of this size.
  const long peak = nuvra::bench::peak_rss_kib(pid);
  g_peak_kib[mib] = peak;
  state.counters["peak_rss_MiB"] = double(peak) / 1024;
  state.SetBytesProcessed(std::int64_t(state.iterations() * (mib << 20)));
}

// The same PUT with the curl command ("Expect:" off, as ours sends it).
void BM_CurlUpload(benchmark::State& state) {
  const std::uint64_t mib = state.range(0);
  const std::string file = sample(mib).string();
  const std::string ca = nuvra::test::test_ca().ca_file.string();
  const std::string url = servers().storage.url("/bucket/obj");
  for (auto _ : state) {
    // -T makes the request a PUT, and --fail turns an HTTP error status into a non-zero exit,
    // which the check below catches.
    std::vector<std::string> args = {"curl",      "--silent", "--fail",
                                     "--cacert",  ca,         "-H",
                                     "Expect:",   "-H",       "Content-Type: application/octet-stream",
                                     "-T",        file,       "--output",
                                     "/dev/null", url};
    std::vector<char*> argv;
    // argv only points into `args`, so the strings must stay unchanged until the spawn; the null
    // ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The time includes starting curl and opening its connection, while upload_path is timed on a
    // host that already runs.
    auto start = Clock::now();
    pid_t child = 0;
    int status = 0;
    if (posix_spawnp(&child, "curl", nullptr, nullptr, argv.data(), environ) != 0 || waitpid(child, &status, 0) < 0 ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    record("curl/" + std::to_string(mib), seconds);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * (mib << 20)));
}

// From upload_cancel to the upload's answer, in the middle of a slow PUT.
void BM_CancelDuringTransfer(benchmark::State& state) {
  const fs::path file = sample(64);
  auto host = start_host(state);
  host->send({{"desktop", "drop"}, {"paths", {file.string()}}});
  // Slows the storage so that the 64 MiB are still under way when the cancel arrives.
  servers().storage.pace(20ms);
  int n = 0;
  for (auto _ : state) {
    const std::string id = "cancel-" + std::to_string(n++);
    // The wait below counts from here, so that bytes of earlier iterations cannot pass for this
    // transfer: from 5 MiB it waits for 6 MiB.
    const auto before = servers().storage.bytes_now();
    int call = host->start_call(
        "upload_path",
        {{"apiBase", servers().api.origin()}, {"bearer", "bench"}, {"path", file.string()}, {"uploadId", id}});
    if (!servers().storage.wait_received(before + (1 << 20), 30s)) {
      state.SkipWithError("the transfer did not start");
      break;
    }
    auto start = Clock::now();
    // The cancel call's own answer is not waited for; the clock stops at the answer of the upload.
    host->send({{"call", host->next_id()}, {"cmd", "upload_cancel"}, {"args", {{"uploadId", id}}}});
    auto answer = host->wait_answer(call, 10s);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The exact text is required. An upload that finished before the cancel has no error, compares
    // as null and ends the benchmark as failed.
    if (answer.value("error", Json()) != "cancelled: Upload cancelled") {
      state.SkipWithError(answer.dump().c_str());
      break;
    }
    state.SetIterationTime(seconds);
    g_cancel_ms.push_back(seconds * 1000);
  }
  // A failed iteration leaves the loop with break, not return, so the full pace is restored for
  // later benchmarks in that case too.
  servers().storage.pace(0ms);
}

// main looks up its results under these two sizes, so a change here needs the same change in
// main's list.
NUVRA_BENCHMARK(BM_UploadPath)->Arg(32)->Arg(500)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
NUVRA_BENCHMARK(BM_CurlUpload)->Arg(32)->Arg(500)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
NUVRA_BENCHMARK(BM_CancelDuringTransfer)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  nuvra::test::run_under_guard();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (std::uint64_t mib : {32, 500}) {
    const std::string n = std::to_string(mib);
    // With a filter one side may not have run, and then there is nothing to compare.
    if (!g_seconds.has("nuvra/" + n) || !g_seconds.has("curl/" + n)) continue;
    // 500 MiB in 0.5 s give 1000 MiB/s. A ratio above 1 means upload_path was faster than curl.
    double ours = double(mib) / g_seconds["nuvra/" + n], curl = double(mib) / g_seconds["curl/" + n];
    std::printf("%3llu MiB: upload_path %.0f MiB/s, curl -T %.0f MiB/s, ratio %.2f; nuvra-headless peak RSS %.1f MiB\n",
                static_cast<unsigned long long>(mib), ours, curl, ours / curl, double(g_peak_kib[mib]) / 1024);
  }
  // The largest and smallest element of an empty list may not be read.
  if (!g_cancel_ms.empty()) {
    std::printf("cancel during transfer: worst %.1f ms, best %.1f ms over %zu\n",
                *std::max_element(g_cancel_ms.begin(), g_cancel_ms.end()),
                *std::min_element(g_cancel_ms.begin(), g_cancel_ms.end()), g_cancel_ms.size());
  }
  return 0;
}
