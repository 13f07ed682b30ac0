// The process's async runtime: a task pool for command tasks and background
// work, an elastic blocking pool for file, process and image work, and timers.
// Tasks are plain functions; waits inside them race a CancelToken. Both pools
// keep a thread per core, grow while tasks wait, up to a bound set by the
// cores, and let extra threads go after 10 s idle; once their work has been
// quiet for a moment, malloc's free pages go back to the system.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include "runtime/cancel.h"
#include "runtime/pool.h"

namespace nuvra::rt {

class Timer {
 public:
  Timer() = default;
  // Stops the timer if its function has not started yet.
  void cancel();
  explicit operator bool() const { return bool(state_); }

 private:
  friend class Runtime;
  std::shared_ptr<void> state_;
};

class Runtime {
 public:
  static Runtime& instance();

  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> work);

  // Runs fn on the blocking pool and waits for its result.
  template <class F>
  auto run_blocking(F&& fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto fut = task->get_future();
    spawn_blocking([task] { (*task)(); });
    return fut.get();
  }

  // Runs fn on the task pool after `delay`.
  Timer after(std::chrono::milliseconds delay, std::function<void()> fn);

  // Gives malloc's free pages back to the system at the next quiet moment,
  // however soon after the last time (see rt::TrimSchedule).
  void give_back_memory_soon();

  // Tests: the trims done so far, and a schedule of other spans.
  std::size_t trims_for_tests() const;
  void set_trim_timing_for_tests(std::chrono::milliseconds quiet, std::chrono::milliseconds spacing);

 private:
  Runtime();
  struct TimerService;
  struct Trimmer;
  void work_done();
  std::unique_ptr<ElasticPool> tasks_;
  std::unique_ptr<ElasticPool> blocking_;
  std::shared_ptr<TimerService> timers_;
  std::shared_ptr<Trimmer> trimmer_;
};

}  // namespace nuvra::rt
