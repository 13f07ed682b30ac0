#include "runtime/memory.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace nuvra::rt {

namespace {

// glibc raises both thresholds as large blocks are freed (the mmap one up to
// 32 MiB), and then every body or answer text stays in an arena. Fixed: a
// block from 256 KiB up, a large body or text, goes back to the system when
// freed, while the HTTP client's pieces of a body (two 64 KiB reads and a
// little) are not mapped and unmapped each time. The top of a heap goes back
// once 1 MiB of it is free, not 128 KiB, so that it does not shrink and grow
// again, a page fault a page, with every piece of a stream; the trim after a
// burst gives back the rest.
constexpr int kMmapThreshold = 256 * 1024;
constexpr int kTrimThreshold = 1024 * 1024;

bool tunable_given(const char* variable, const char* tunable) {
  if (std::getenv(variable)) return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables && std::strstr(tunables, tunable);
}

}  // namespace

std::size_t usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return std::size_t(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void bound_malloc() {
  if (!tunable_given("MALLOC_ARENA_MAX", "glibc.malloc.arena_max")) mallopt(M_ARENA_MAX, int(usable_cores()));
  if (!tunable_given("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold")) {
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  }
  if (!tunable_given("MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold")) {
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  }
}

void give_back_free_memory() { malloc_trim(0); }

void TrimSchedule::work_done(Clock::time_point now) { last_work_ = now; }

void TrimSchedule::ask() { asked_ = true; }

std::optional<TrimSchedule::Clock::time_point> TrimSchedule::due() const {
  if (!last_work_ && !asked_) return std::nullopt;
  Clock::time_point at = last_work_ ? *last_work_ + quiet_ : Clock::time_point::min();
  if (!asked_ && last_trim_) at = std::max(at, *last_trim_ + spacing_);
  return at;
}

bool TrimSchedule::take(Clock::time_point now) {
  const auto at = due();
  if (!at || now < *at) return false;
  last_work_.reset();
  last_trim_ = now;
  asked_ = false;
  return true;
}

}  // namespace nuvra::rt
