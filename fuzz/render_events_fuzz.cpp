// Worker output lines applied to one export job: no crash, a final phase never
// changes, progress never goes back and stays within 0..1.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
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
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte picks the job's frame count, so acknowledgements can match it.
  std::uint64_t frames = size ? data[0] % 8 : 0;
  if (!input.empty()) input.remove_prefix(1);
  RenderJob job = RenderJob::fresh("render-1", frames, "libx264");
  while (!input.empty()) {
    auto nl = input.find('\n');
    auto line = input.substr(0, nl == std::string_view::npos ? input.size() : nl + 1);
    input.remove_prefix(line.size());
    const RenderJob before = job;
    if (auto event = parse_worker_event(line)) apply_worker_event(job, *event, output_path());
    if (!line.empty() && line[0] == '!') fail_render_job(job, line);
    if (line.rfind("#cancel", 0) == 0 && !is_terminal_phase(job.phase)) job.phase = kPhaseCancelling;

    if (is_terminal_phase(before.phase)) {
      if (job.phase != before.phase || job.error != before.error || job.progress != before.progress ||
          job.output_path != before.output_path)
        std::abort();
    }
    if (job.progress < before.progress || !(job.progress >= 0 && job.progress <= 1)) std::abort();
    if (job.phase != kPhaseDone && job.progress > kMaxWorkingProgress) std::abort();
    if (job.phase == kPhaseDone && !job.output_path) std::abort();
    if (before.phase == kPhaseCancelling && !is_terminal_phase(job.phase) && job.phase != kPhaseCancelling)
      std::abort();
  }
  return 0;
}
