#include "runtime/memory.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace nuvra::rt {

namespace {

// Large enough for a page of small allocations to stay in the arenas, small
// enough that a body or an answer text goes back to the system when freed.
// glibc starts at this value but raises it as large blocks are freed.
constexpr int kMmapThreshold = 128 * 1024;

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
