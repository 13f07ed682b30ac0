// A display copy of a 48-megapixel JPEG at edge 2048, side by side with the
// `vips thumbnail` command on the same file: native_media_image through
// nuvra-headless (download from a loopback HTTPS server included), the image
// work alone in this process, and the command. Reports the best times, the
// ratio and the peak resident memory of the headless process and the command.
//
//   ./dev bench --benchmark_filter=DisplayCopy
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vips/vips8>

#include "bench_support.h"
#include "benchmark_guard.h"
#include "native_media/display_copy.h"
#include "support/headless_host.h"
#include "support/https_server.h"
#include "support/test_ca.h"

// Measures three ways to shrink one generated photo and compares their elapsed and CPU time. A
// lazily built picture feeds all three: a loopback server sends its bytes to the host process, the
// in-process case reads them from memory, and the command opens the file. Each benchmark stores
// its best times under string keys and its memory peak in globals, and main prints the comparison
// after the runs. A filter may leave some cases out, so each timing line is printed only if its
// keys were recorded.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using nuvra::test::HeadlessHost;
using nuvra::test::HttpsServer;
using nuvra::test::Json;
using nuvra::test::Reply;
using nuvra::test::TempDir;
namespace fs = std::filesystem;
namespace nm = nuvra::native_media;

constexpr int kWidth = 8000, kHeight = 6000;  // 48 MP
// The source is wider than tall, so a copy fitted to this edge is 2048 wide and 1536 high; that is
// why the host's answer is checked by its width.
constexpr std::uint32_t kEdge = 2048;

// Smooth noise in three bands plus grain, so the JPEG has the weight of a
// photo (about 20 MB at quality 90).
struct Source {
  TempDir dir{"nuvra-bench-image"};
  fs::path file;
  std::vector<std::uint8_t> bytes;
  // libvips is started before the first image operation. The operations only build a pipeline, and
  // the pixels are computed when jpegsave pulls them through.
  Source() {
    vips_init("display_copy_bench");
    using vips::VImage;
    auto band = [](int cell, int seed) {
      return VImage::perlin(kWidth, kHeight,
                            VImage::option()->set("cell_size", cell)->set("uchar", true)->set("seed", seed));
    };
    VImage img = band(400, 1).bandjoin(band(300, 2)).bandjoin(band(200, 3));
    // Adding the noise gives float pixels that may fall outside 0 to 255; the cast clips them back
    // to bytes. The sRGB tag makes the three joined bands count as colour channels.
    img = (img + VImage::gaussnoise(kWidth, kHeight, VImage::option()->set("sigma", 14.0)->set("mean", 0.0)))
              .cast(VIPS_FORMAT_UCHAR)
              .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    file = dir / "photo48.jpg";
    img.jpegsave(file.c_str(), VImage::option()->set("Q", 90));
    // Read back from the saved file, so the server and the in-process case work on exactly the
    // bytes that the command reads.
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
};

// Built on first use and never deleted, so references to its bytes and file path hold until the
// process ends.
Source& source() {
  static Source* s = new Source();
  return *s;
}

HttpsServer& server() {
  static HttpsServer* s = [] {
    auto* srv = new HttpsServer();
    const auto& b = source().bytes;
    srv->on("/photo48.jpg", Reply::text(std::string(b.begin(), b.end()), "image/jpeg"));
    return srv;
  }();
  return *s;
}

// Holds elapsed times under "command", "in-process" and "vips", and CPU times under the same names
// with "-cpu". Reading an absent key throws, so has() comes first.
nuvra::bench::BestTimes g_seconds;
long g_headless_peak_kib = -1, g_command_peak_kib = -1;

// CPU seconds (user + system) a process has used so far, from /proc.
double process_cpu_seconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The process name stands in parentheses and may itself contain spaces or parentheses, so fields
  // are counted from the last closing one.
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Skipping ") " leaves the state letter, field 3, as the first word, hence the start at 3. With
  // 100 ticks a second, a utime of 250 and an stime of 50 give 3.0 seconds.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// Counts every thread of this process, so the result can exceed the elapsed time when work runs in
// parallel.
double self_cpu_seconds() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_DisplayCopyCommand(benchmark::State& state) {
  HeadlessHost::Options opts;
  opts.env = nuvra::test::trust_test_ca_env();
  HeadlessHost host(opts);
  // Looked up after the host has started, because the search goes through this process's running
  // children.
  const int pid = nuvra::bench::headless_pid();
  auto declared = host.call("configure_api_origins", {{"origins", {server().origin()}}});
  if (!declared.contains("ok")) state.SkipWithError(declared.dump().c_str());
  const Json args = {{"url", server().url("/photo48.jpg")}, {"maxEdge", kEdge}};
  for (auto _ : state) {
    // CPU time is read before the clock starts and again after it stops, which keeps the /proc
    // reads out of the elapsed time.
    const double cpu0 = process_cpu_seconds(pid);
    auto start = std::chrono::steady_clock::now();
    auto answer = host.call("native_media_image", args, 600s);
    double seconds = since(start);
    g_seconds.record("command-cpu", process_cpu_seconds(pid) - cpu0);
    if (!answer.contains("ok") || answer["ok"]["width"] != kEdge) {
      state.SkipWithError(answer.dump().c_str());
      break;
    }
    state.SetIterationTime(seconds);
    g_seconds.record("command", seconds);
    // The next iteration makes the copy again.
    fs::remove(host.cache_dir() / "editor-media" / answer["ok"]["path"].get<std::string>());
  }
  // Must be read while the host still runs, since its /proc entry goes with it. The high-water
  // mark covers the host's whole life, not a single iteration.
  g_headless_peak_kib = nuvra::bench::peak_rss_kib(pid);
  state.counters["peak_rss_MiB"] = double(g_headless_peak_kib) / 1024;
}

void BM_DisplayCopyInProcess(benchmark::State& state) {
  const auto& bytes = source().bytes;
  for (auto _ : state) {
    const double cpu0 = self_cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    auto r = nm::render_display_copy(bytes, kEdge);
    double seconds = since(start);
    g_seconds.record("in-process-cpu", self_cpu_seconds() - cpu0);
    // Two failures are told apart: an error result, whose message is reported, and a success that
    // carries no copy.
    if (!r || !r->copy) {
      state.SkipWithError(r ? "no copy" : r.error().message.c_str());
      break;
    }
    state.SetIterationTime(seconds);
    g_seconds.record("in-process", seconds);
  }
}

void BM_VipsThumbnailCommand(benchmark::State& state) {
  TempDir out("nuvra-bench-thumb");
  const std::string in = source().file.string();
  for (auto _ : state) {
    // GNU time reports the command's own peak: the resource usage of a child
    // started from this process would include this process's memory.
    const std::string peak_file = (out / "peak").string();
    std::vector<std::string> args = {"time",
                                     "-f",
                                     "%M",
                                     "-o",
                                     peak_file,
                                     "/usr/bin/vips",
                                     "thumbnail",
                                     in,
                                     (out / "t.jpg").string() + "[Q=85,strip]",
                                     std::to_string(kEdge)};
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must stay unchanged until the spawn.
    // The closing null ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    int status = 0;
    struct rusage usage {};
    // The child is GNU time, which waits for vips, so the usage returned by wait4 includes the CPU
    // time of vips as well.
    if (posix_spawn(&child, "/usr/bin/time", nullptr, nullptr, argv.data(), environ) != 0 ||
        wait4(child, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("vips thumbnail failed (packages libvips-tools, time)");
      break;
    }
    double seconds = since(start);
    state.SetIterationTime(seconds);
    g_seconds.record("vips", seconds);
    g_seconds.record("vips-cpu", double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                                     double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
    long peak = -1;
    std::ifstream(peak_file) >> peak;
    // Keeps the largest peak of all iterations, whereas the times keep the smallest. If the file
    // cannot be opened, peak stays -1 and changes nothing.
    g_command_peak_kib = std::max(g_command_peak_kib, peak);
  }
  state.counters["peak_rss_MiB"] = double(g_command_peak_kib) / 1024;
}

// Manual time makes the library report what SetIterationTime was given, leaving out clean-up and
// argument building. The count is fixed at five, so the best time is picked from at most five
// runs.
NUVRA_BENCHMARK(BM_DisplayCopyCommand)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
NUVRA_BENCHMARK(BM_DisplayCopyInProcess)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
NUVRA_BENCHMARK(BM_VipsThumbnailCommand)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  nuvra::test::run_under_guard();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Asking for the size here builds the picture before any benchmark starts, so no run includes
  // that work.
  std::printf("source: %dx%d JPEG, %.1f MB\n", kWidth, kHeight, double(source().bytes.size()) / 1e6);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_seconds.has("vips")) {
    const double vips = g_seconds["vips"];
    if (g_seconds.has("command")) {
      // The ratio divides by the vips time: 900 ms against 600 ms prints 1.50, and a value below 1
      // means the host was faster.
      std::printf("native_media_image %.0f ms (download included), vips thumbnail %.0f ms, ratio %.2f\n",
                  g_seconds["command"] * 1e3, vips * 1e3, g_seconds["command"] / vips);
    }
    if (g_seconds.has("in-process")) {
      std::printf("image work alone %.0f ms, ratio %.2f\n", g_seconds["in-process"] * 1e3,
                  g_seconds["in-process"] / vips);
    }
  }
  if (g_seconds.has("vips-cpu") && g_seconds.has("command-cpu") && g_seconds.has("in-process-cpu")) {
    const double vips = g_seconds["vips-cpu"];
    std::printf(
        "CPU time: native_media_image %.0f ms (%.2f), image work alone %.0f ms (%.2f), vips thumbnail %.0f ms\n",
        g_seconds["command-cpu"] * 1e3, g_seconds["command-cpu"] / vips, g_seconds["in-process-cpu"] * 1e3,
        g_seconds["in-process-cpu"] / vips, vips * 1e3);
  }
  std::printf("peak RSS: nuvra-headless %.1f MiB, vips thumbnail %.1f MiB\n", double(g_headless_peak_kib) / 1024,
              double(g_command_peak_kib) / 1024);
  return 0;
}
