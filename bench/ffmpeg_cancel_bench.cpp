// How long a cancel takes to end an FFmpeg run: from setting the entry's
// cancel flag to run_ffmpeg_child returning with the child killed and reaped.
// Against a stand-in that only sleeps and against the system's FFmpeg
// decoding a clip at its own pace.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "benchmark_guard.h"
#include "native_media/ffmpeg_runner.h"
#include "support/lavfi_media.h"
#include "support/temp_dir.h"

namespace {

namespace nm = nuvra::native_media;
using Clock = std::chrono::steady_clock;

void cancel_run(benchmark::State& state, const std::string& program, const std::vector<std::string>& args) {
  for (auto _ : state) {
    std::atomic<bool> cancel{false};
    std::mutex mu;
    std::condition_variable cv;
    bool running = false;
    Clock::time_point done;
    std::thread run([&] {
      auto out = nm::run_ffmpeg_child(
          program, args, nm::drain_pipe,
          [&](double) {
            std::lock_guard lk(mu);
            running = true;
            cv.notify_all();
          },
          cancel);
      done = Clock::now();
      if (!out.is_cancelled()) state.SkipWithError("the run was not cancelled");
    });
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return running; });
    }
    auto start = Clock::now();
    cancel = true;
    run.join();
    state.SetIterationTime(std::chrono::duration<double>(done - start).count());
  }
}

void BM_CancelSleepingStandIn(benchmark::State& state) {
  cancel_run(state, "/bin/sh", {"-c", "echo out_time_us=1 >&2; while :; do sleep 1; done"});
}

void BM_CancelDecodingFfmpeg(benchmark::State& state) {
  static nuvra::test::TempDir dir("nuvra-cancel-bench");
  static auto clip = nuvra::test::make_test_video(dir / "clip.mp4", 2, true);
  auto args = nm::to_arg_vec(nm::FFMPEG_BASE_ARGS);
  args.insert(args.end(), {"-re", "-stream_loop", "-1", "-i", clip.string(), "-f", "null", "-"});
  cancel_run(state, "/usr/bin/ffmpeg", args);
}

}  // namespace

NUVRA_BENCHMARK(BM_CancelSleepingStandIn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
NUVRA_BENCHMARK(BM_CancelDecodingFfmpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
NUVRA_GUARDED_BENCHMARK_MAIN()
