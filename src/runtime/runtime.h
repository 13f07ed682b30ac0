// The process's async runtime: a task pool for command tasks and background
// work (a thread per core; a task that waits suspends, runtime/task.h), an
// elastic blocking pool for file, process, keychain and image work (none
// kept, up to a bound set by the cores, extra threads gone after 10 s idle),
// and timers. Once the pools' work has been quiet for a moment, malloc's free
// pages go back to the system.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include "runtime/cancel.h"
#include "runtime/completion.h"
#include "runtime/pool.h"
#include "runtime/task.h"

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

  // Fires when the program ends (quit, a signal, restart): waits that would
  // outlast it (a budget, a permit) leave their queues.
  const CancelToken& ending() const { return ending_; }

  // Gives malloc's free pages back to the system at the next quiet moment,
  // however soon after the last time (see rt::TrimSchedule).
  void give_back_memory_soon();

 private:
  friend struct RuntimeTesting;  // the test seam, runtime/runtime_testing.h
  Runtime();
  struct TimerService;
  struct Trimmer;
  void work_done();
  std::unique_ptr<ElasticPool> tasks_;
  std::unique_ptr<ElasticPool> blocking_;
  std::shared_ptr<TimerService> timers_;
  std::shared_ptr<Trimmer> trimmer_;
  CancelToken ending_;
};

// Runs fn on the blocking pool, which exists for waiting (a disk, the
// keychain, a child process), and resumes the awaiting task with its result
// or its exception. The task holds no thread meanwhile.
template <class F>
auto blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  struct Nothing {};
  using Slot = std::conditional_t<std::is_void_v<R>, Nothing, R>;
  Completion<Slot> done;
  // Shared, so a callable that only moves still fits a std::function.
  auto job = std::make_shared<F>(std::move(fn));
  Runtime::instance().spawn_blocking([done, job] {
    try {
      if constexpr (std::is_void_v<R>) {
        (*job)();
        done.complete(Nothing{});
      } else {
        done.complete((*job)());
      }
    } catch (...) {
      done.fail(std::current_exception());
    }
  });
  if constexpr (std::is_void_v<R>) {
    co_await done;
  } else {
    co_return co_await done;
  }
}

}  // namespace nuvra::rt
