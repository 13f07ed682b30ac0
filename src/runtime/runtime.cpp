#include "runtime/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/memory.h"
#include "runtime/runtime_testing.h"

namespace nuvra::rt {

struct Runtime::TimerService {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  TimerService() {
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "nuvra-timers");
      io.run();
    });
    thread.detach();
  }
};

namespace {
struct TimerState {
  explicit TimerState(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  // Set by cancel(): a timer whose wait already completed must not run.
  std::atomic<bool> cancelled{false};
};
}  // namespace

void Timer::cancel() {
  if (auto s = std::static_pointer_cast<TimerState>(state_)) {
    s->cancelled.store(true);
    asio::post(s->timer.get_executor(), [s] { s->timer.cancel(); });
  }
}

Runtime& Runtime::instance() {
  // Never destroyed: detached workers may still be finishing at exit.
  static Runtime* rt = new Runtime();
  return *rt;
}

// The trim after a burst: the pools report each task that ends with nothing
// queued after it, and a check on the timer thread (not in a pool, where it
// would count as work) trims once TrimSchedule says the work has gone quiet.
struct Runtime::Trimmer {
  explicit Trimmer(asio::io_context& io) : check(io) {}
  std::mutex mu;
  TrimSchedule schedule{kQuiet, kSpacing};
  bool armed = false;
  asio::steady_timer check;  // used on the timer thread only
  std::atomic<std::size_t> trims{0};

  static constexpr std::chrono::seconds kQuiet{2};
  static constexpr std::chrono::seconds kSpacing{30};

  // Under mu: makes sure a check is coming.
  void arm(const std::shared_ptr<Trimmer>& self) {
    if (armed) return;
    asio::post(check.get_executor(), [self] { self->wait(self); });
    armed = true;
  }
  // Under mu. An ask may bring the trim forward: a check already waiting
  // (for the spacing, say) is cut short and looks again.
  void ask(const std::shared_ptr<Trimmer>& self) {
    schedule.ask();
    if (!armed) return arm(self);
    asio::post(check.get_executor(), [self] { self->check.cancel(); });
  }
  void wait(const std::shared_ptr<Trimmer>& self) {
    std::optional<TrimSchedule::Clock::time_point> at;
    {
      std::lock_guard lk(mu);
      at = schedule.due();
      if (!at) {
        armed = false;
        return;
      }
    }
    check.expires_at(*at);
    check.async_wait([self](const std::error_code&) { self->fire(self); });
  }
  void fire(const std::shared_ptr<Trimmer>& self) {
    {
      std::lock_guard lk(mu);
      if (!schedule.take(TrimSchedule::Clock::now())) {
        // More work came, or the spacing holds: look again when due.
        armed = false;
        arm(self);
        return;
      }
      armed = false;
    }
    give_back_free_memory();
    ++trims;
  }
};

Runtime::Runtime() {
  // A thread per core: tasks never wait on a thread (a wait suspends the
  // task), so more would only take turns. Work that must wait goes to the
  // blocking pool, which grows for it up to a few more than the cores: what
  // waits there long is few (media passes, one keychain call, the updater),
  // and a burst of short work (hundreds of files opened) queues rather than
  // making a thread each.
  const std::size_t cores = std::max<std::size_t>(2, usable_cores());
  tasks_ = std::make_unique<ElasticPool>("nuvra-task", cores, cores, std::chrono::seconds(10));
  blocking_ = std::make_unique<ElasticPool>("nuvra-blocking", 0, cores + 8, std::chrono::seconds(10));
  timers_ = std::make_shared<TimerService>();
  trimmer_ = std::make_shared<Trimmer>(timers_->io);
  tasks_->on_drained([this] { work_done(); });
  blocking_->on_drained([this] { work_done(); });
}

void Runtime::work_done() {
  try {
    std::lock_guard lk(trimmer_->mu);
    trimmer_->schedule.work_done(TrimSchedule::Clock::now());
    trimmer_->arm(trimmer_);
  } catch (...) {
    // No memory for the check: the next task's end arms it.
  }
}

void Runtime::give_back_memory_soon() {
  std::lock_guard lk(trimmer_->mu);
  trimmer_->ask(trimmer_);
}

struct RuntimeTesting {
  static Runtime::Trimmer& trimmer() { return *Runtime::instance().trimmer_; }
};

std::size_t trims_for_tests() { return RuntimeTesting::trimmer().trims.load(); }

void set_trim_timing_for_tests(std::chrono::milliseconds quiet, std::chrono::milliseconds spacing) {
  auto& trimmer = RuntimeTesting::trimmer();
  std::lock_guard lk(trimmer.mu);
  trimmer.schedule = TrimSchedule(quiet, spacing);
}

void Runtime::spawn(std::function<void()> task) { tasks_->post(std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> work) { blocking_->post(std::move(work)); }

Timer Runtime::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto s = std::make_shared<TimerState>(timers_->io);
  s->timer.expires_after(delay);
  s->timer.async_wait([this, s, fn = std::move(fn)](const std::error_code& ec) mutable {
    if (!ec && !s->cancelled.load()) spawn(std::move(fn));
  });
  Timer t;
  t.state_ = s;
  return t;
}

}  // namespace nuvra::rt
