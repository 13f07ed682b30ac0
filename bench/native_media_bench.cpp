// Native media passes against FFmpeg alone, side by side in one run, on a
// 60 s 1920x1080 clip with sound made here with lavfi:
//   analysis  the sprite + peaks branch against FFmpeg running the same
//             command line with its standard output to /dev/null;
//   proxy     the proxy branch against FFmpeg running the same command line;
//   peaks     the reduction and the file writer alone over one hour of 8 kHz
//             mono s16 (57.6 MB) fed in 64 KiB chunks;
//   long      the analysis branch over 1, 4 and 16 hours of tone: the
//             process's peak memory above what it held before the run.
// Each pair runs alternately; the best of three of each is kept.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>

#include "bench_support.h"
#include "benchmark_guard.h"
#include "native_media/analysis.h"
#include "native_media/encoders.h"
#include "native_media/ffmpeg_runner.h"
#include "native_media/peaks.h"
#include "native_media/probe.h"
#include "native_media/proxy.h"
#include "native_media/service.h"
#include "runtime/child_process.h"
#include "support/lavfi_media.h"
#include "support/render_runtime.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace nm = nuvra::native_media;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
const std::string kKey(64, 'b');

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Setup {
  nuvra::test::TempDir dir{"nuvra-media-bench"};
  fs::path clip;
  nm::MediaProbe probe;
  std::shared_ptr<nm::MediaService> service;
  nuvra::bench::BestTimes best;

  Setup() {
    clip = dir / "clip.mp4";
    nuvra::test::run_system_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=60", "-f", "lavfi",
                                    "-i", "sine=frequency=440:sample_rate=48000:duration=60", "-c:v", "libx264",
                                    "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                                    clip.string()});
    probe = *nm::probe_media_file(nuvra::test::kSystemFfprobe, clip);
    const fs::path root = dir / "editor-media";
    for (const char* f : {"proxy", "analysis", "image", "work"}) fs::create_directories(root / f);
    service = std::make_shared<nm::MediaService>(std::weak_ptr<nuvra::fw::App>{}, root, dir / "native-media.json",
                                                 nm::Settings{});
    nm::MediaEntry e;
    e.key = kKey;
    (*service->entries.lock())->emplace(kKey, e);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// FFmpeg alone: the same arguments, standard output and error to /dev/null.
double time_ffmpeg_alone(const std::vector<std::string>& args) {
  nuvra::rt::SpawnOptions o;
  o.program = nuvra::test::kSystemFfmpeg;
  o.args = args;
  o.out = nuvra::rt::Stdio::Null;
  o.err = nuvra::rt::Stdio::Null;
  const auto t = Clock::now();
  auto child = nuvra::rt::Child::spawn(o);
  if (!child || !child->wait()->success()) std::fprintf(stderr, "ffmpeg alone failed\n");
  return seconds_since(t);
}

void BM_Analysis_SideBySide(benchmark::State& state) {
  auto& s = setup();
  const fs::path sprite_part = nm::part_path(nm::sprite_path(s.service->root, kKey));
  const auto layout = nm::compute_sprite_layout(s.probe.duration);
  const auto args = nm::analysis_args(nm::ffmpeg_source_args(s.clip), s.probe.has_video, s.probe.has_audio, layout,
                                      sprite_part.string());
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      auto t = Clock::now();
      auto r = nm::run_analysis_branch(s.service, kKey, s.clip, nuvra::test::kSystemFfmpeg, s.probe,
                                       nm::fresh_cancel_flag());
      if (!r) std::fprintf(stderr, "analysis failed: %s\n", r.error().c_str());
      s.best.record("analysis.nuvra", seconds_since(t));
      s.best.record("analysis.ffmpeg", time_ffmpeg_alone(args));
    }
  }
  state.counters["nuvra_s"] = s.best["analysis.nuvra"];
  state.counters["ffmpeg_s"] = s.best["analysis.ffmpeg"];
  state.counters["ratio"] = s.best["analysis.nuvra"] / s.best["analysis.ffmpeg"];
}

void BM_Proxy_SideBySide(benchmark::State& state) {
  auto& s = setup();
  const fs::path alone = s.dir / "alone.mp4";
  const auto args = nm::proxy_args(nm::ffmpeg_source_args(s.clip), nm::kLibx264, s.probe.has_audio, alone.string());
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      auto t = Clock::now();
      auto r =
          nm::run_proxy_branch(s.service, kKey, s.clip, nuvra::test::kSystemFfmpeg, s.probe, nm::fresh_cancel_flag());
      if (!r) std::fprintf(stderr, "proxy failed: %s\n", r.error().c_str());
      s.best.record("proxy.nuvra", seconds_since(t));
      s.best.record("proxy.ffmpeg", time_ffmpeg_alone(args));
    }
  }
  state.counters["nuvra_s"] = s.best["proxy.nuvra"];
  state.counters["ffmpeg_s"] = s.best["proxy.ffmpeg"];
  state.counters["ratio"] = s.best["proxy.nuvra"] / s.best["proxy.ffmpeg"];
}

void BM_PeaksReduction_OneHour(benchmark::State& state) {
  // One 64 KiB chunk of noise fed over and over: 57.6 MB in all, reduced and
  // written to /dev/null as the analysis writes its peaks file.
  std::vector<std::uint8_t> chunk(nm::kPeaksChunkBytes);
  std::mt19937 rng(7);
  for (auto& b : chunk) b = static_cast<std::uint8_t>(rng());
  constexpr std::size_t kHourBytes = 3600ull * 8000 * 2;
  for (auto _ : state) {
    nm::PeaksWriter w;
    if (!w.open("/dev/null")) std::fprintf(stderr, "cannot open /dev/null\n");
    const auto t = Clock::now();
    for (std::size_t done = 0, i = 0; done < kHourBytes; ++i) {
      // Odd chunk sizes now and then, as a pipe delivers them.
      const std::size_t n = std::min(chunk.size() - i % 3, kHourBytes - done);
      w.feed(std::span(chunk.data(), n));
      done += n;
    }
    const std::uint32_t pairs = w.count();
    (void)w.finish();  // /dev/null takes no fsync
    const double sec = seconds_since(t);
    setup().best.record("peaks.hour", sec);
    state.counters["pairs"] = static_cast<double>(pairs);
  }
  state.counters["ms_per_hour"] = setup().best["peaks.hour"] * 1000;
}

// Peak resident memory of this process above what it held before, while the
// analysis branch reads `hours` of 8 kHz tone (FLAC) from the real FFmpeg:
// the standard-output reader and the peaks file writer are all that grows.
// The peak is reset through /proc/self/clear_refs before each run.
long rss_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

struct LongSources {
  nuvra::test::TempDir dir{"nuvra-peaks-bench"};
  fs::path hour;
  std::map<int, fs::path> made;
  LongSources() {
    hour = dir / "1h.flac";
    nuvra::test::run_system_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=3600", "-ac",
                                    "1", "-c:a", "flac", hour.string()});
  }
  // `hours` copies of the hour, one after another, by stream copy.
  fs::path of(int hours) {
    if (hours == 1) return hour;
    if (auto it = made.find(hours); it != made.end()) return it->second;
    const fs::path list = dir / ("list-" + std::to_string(hours) + ".txt");
    std::string text;
    for (int i = 0; i < hours; ++i) text += "file '" + hour.string() + "'\n";
    nuvra::test::write_file(list, text);
    const fs::path out = dir / (std::to_string(hours) + "h.flac");
    nuvra::test::run_system_ffmpeg({"-f", "concat", "-safe", "0", "-i", list.string(), "-c", "copy", out.string()});
    return made[hours] = out;
  }
};

void BM_PeaksOfALongSource(benchmark::State& state) {
  static LongSources sources;
  auto& s = setup();
  const int hours = static_cast<int>(state.range(0));
  const fs::path src = sources.of(hours);
  const auto probe = nm::probe_media_file(nuvra::test::kSystemFfprobe, src);
  if (!probe) {
    state.SkipWithError(probe.error().c_str());
    return;
  }
  for (auto _ : state) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = rss_kib("VmRSS:");
    const auto t = Clock::now();
    auto r = nm::run_analysis_branch(s.service, kKey, src, nuvra::test::kSystemFfmpeg, *probe, nm::fresh_cancel_flag());
    const double sec = seconds_since(t);
    if (!r) state.SkipWithError(r.error().c_str());
    state.counters["peak_rss_growth_kib"] = static_cast<double>(rss_kib("VmHWM:") - before);
    state.counters["peaks_file_bytes"] = static_cast<double>(fs::file_size(nm::peaks_path(s.service->root, kKey)));
    state.counters["s_per_hour"] = sec / hours;
  }
}

NUVRA_BENCHMARK(BM_Analysis_SideBySide)->Iterations(1)->Unit(benchmark::kMillisecond);
NUVRA_BENCHMARK(BM_Proxy_SideBySide)->Iterations(1)->Unit(benchmark::kMillisecond);
NUVRA_BENCHMARK(BM_PeaksReduction_OneHour)->Iterations(5)->Unit(benchmark::kMillisecond);
NUVRA_BENCHMARK(BM_PeaksOfALongSource)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  nuvra::test::run_under_guard();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  auto& b = setup().best;
  auto line = [&](const char* what, const char* key, double aim) {
    const std::string n = std::string(key) + ".nuvra", f = std::string(key) + ".ffmpeg";
    if (b.has(n) && b.has(f))
      std::printf("%s: %.2f s against FFmpeg alone %.2f s = %.3fx (aim <= %.2fx)\n", what, b[n], b[f], b[n] / b[f],
                  aim);
  };
  std::printf("\n");
  line("sprite + peaks, 60 s 1080p", "analysis", 1.05);
  line("proxy, 60 s 1080p", "proxy", 1.02);
  if (b.has("peaks.hour")) std::printf("peaks reduction: %.1f ms per hour of audio\n", b["peaks.hour"] * 1000);
  benchmark::Shutdown();
  return 0;
}
