// Worker output lines applied to one export job: no crash, a final phase never
// changes, progress never goes back and stays within 0..1.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "default_flags.h"
#include "render/worker_events.h"

using namespace nuvra::render;

namespace {

// A small file the acknowledgements may name, so "done" can be reached.
const std::string& output_path() {
  static const std::string path = [] {
    std::string p = "/tmp/nuvra-render-events-fuzz.mp4";
    std::ofstream(p, std::ios::binary) << "data";
    return p;
  }();
  return path;
}

}  // namespace

// Room for dozens of event lines and for an error line past the 2,000
// characters a message keeps; libFuzzer's 4 KiB inputs ran 40 % slower and
// reached no more edges.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  nuvra::fuzz::default_flags(argc, argv, {"-max_len=2560"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the job's frame count, so acknowledgements can match it.
  const std::uint64_t frames = data[0] % 8;
  const char* p = reinterpret_cast<const char*>(data) + 1;
  const char* const end = reinterpret_cast<const char*>(data) + size;
  RenderJob job = RenderJob::fresh("render-1", frames, "libx264");
  // The job as its final phase left it, taken once, when it got there.
  std::optional<RenderJob> final;
  while (p != end) {
    // memchr, not the harness's own loop: a byte compare of ours here is
    // instrumented, and cost as much as the line's parse.
    const void* nl = std::memchr(p, '\n', std::size_t(end - p));
    const char* stop = nl ? static_cast<const char*>(nl) + 1 : end;
    const std::string_view line(p, std::size_t(stop - p));
    p = stop;
    const double progress = job.progress;
    const bool cancelling = job.phase == kPhaseCancelling;
    if (auto event = parse_worker_event(line)) apply_worker_event(job, *event, output_path());
    if (line[0] == '!') fail_render_job(job, line);
    if (line.starts_with("#cancel") && !is_terminal_phase(job.phase)) job.phase = kPhaseCancelling;

    if (final) {
      if (job.phase != final->phase || job.error != final->error || job.progress != final->progress ||
          job.output_path != final->output_path)
        std::abort();
    } else if (is_terminal_phase(job.phase)) {
      final = job;
    }
    if (job.progress < progress || !(job.progress >= 0 && job.progress <= 1)) std::abort();
    if (job.phase != kPhaseDone && job.progress > kMaxWorkingProgress) std::abort();
    if (job.phase == kPhaseDone && !job.output_path) std::abort();
    if (cancelling && !is_terminal_phase(job.phase) && job.phase != kPhaseCancelling) std::abort();
  }
  return 0;
}
