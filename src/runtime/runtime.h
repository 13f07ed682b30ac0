// The process's async runtime: a task pool for command tasks and background
// work, an elastic blocking pool for file, process and image work, and timers.
// Tasks are plain functions; waits inside them race a CancelToken.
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

 private:
  Runtime();
  struct TimerService;
  std::unique_ptr<ElasticPool> tasks_;
  std::unique_ptr<ElasticPool> blocking_;
  std::shared_ptr<TimerService> timers_;
};

}  // namespace nuvra::rt
