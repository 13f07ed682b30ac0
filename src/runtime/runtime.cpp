#include "runtime/runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <pthread.h>

#include <atomic>
#include <thread>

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

Runtime::Runtime() {
  std::size_t hw = std::thread::hardware_concurrency();
  if (hw < 2) hw = 2;
  tasks_ = std::make_unique<ElasticPool>("nuvra-task", hw, 1024, std::chrono::seconds(10));
  blocking_ = std::make_unique<ElasticPool>("nuvra-blocking", 0, 512, std::chrono::seconds(10));
  timers_ = std::make_shared<TimerService>();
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
