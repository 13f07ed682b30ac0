// How the programs keep malloc's memory in check. At start-up: at most one
// arena per core (glibc makes up to eight per core as threads come, and each
// keeps what it once held) and fixed mmap and trim thresholds (glibc raises
// them as large blocks are freed, and then every large buffer stays in an
// arena). After a burst: the free pages of every arena go back to the system
// once the pools have been quiet for a moment (the runtime's timer thread
// runs malloc_trim when TrimSchedule says so).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace nuvra::rt {

// The cores this process may run on (at least 1).
std::size_t usable_cores();

// Call first thing in main, before any thread. A setting given in the
// environment (MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_,
// MALLOC_TRIM_THRESHOLD_ or the same in GLIBC_TUNABLES) is left as it is.
void bound_malloc();

// Hands every arena's free pages back to the system.
void give_back_free_memory();

// When to trim: once `quiet` has passed since the last work, and no sooner
// than `spacing` after the last trim unless asked for (a program that has
// just loaded its page). Only after work or a request: an idle program is
// never trimmed again and again.
class TrimSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  TrimSchedule(Clock::duration quiet, Clock::duration spacing) : quiet_(quiet), spacing_(spacing) {}

  void work_done(Clock::time_point now);
  void ask();
  // When to look again; nullopt when nothing waits to be given back.
  std::optional<Clock::time_point> due() const;
  // True when the trim is due at `now` (it counts as done).
  bool take(Clock::time_point now);

 private:
  Clock::duration quiet_, spacing_;
  std::optional<Clock::time_point> last_work_;  // since the last trim
  std::optional<Clock::time_point> last_trim_;
  bool asked_ = false;
};

}  // namespace nuvra::rt
