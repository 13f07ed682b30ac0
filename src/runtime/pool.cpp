#include "runtime/pool.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace nuvra::rt {

struct ElasticPool::State {
  std::string name;
  std::size_t min = 0, max = 1;
  std::chrono::milliseconds idle{0};
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable exit_cv;
  std::deque<std::function<void()>> tasks;
  std::size_t threads = 0;
  std::size_t idle_threads = 0;
  std::function<void()> on_drained;
  bool stopping = false;
};

ElasticPool::ElasticPool(std::string name, std::size_t min_threads, std::size_t max_threads,
                         std::chrono::milliseconds idle_timeout)
    : s_(std::make_shared<State>()) {
  s_->name = std::move(name);
  s_->min = min_threads;
  s_->max = max_threads < 1 ? 1 : max_threads;
  s_->idle = idle_timeout;
}

ElasticPool::~ElasticPool() {
  std::unique_lock lk(s_->mu);
  s_->stopping = true;
  s_->cv.notify_all();
  s_->exit_cv.wait(lk, [&] { return s_->threads == 0; });
}

void ElasticPool::post(std::function<void()> task) {
  std::unique_lock lk(s_->mu);
  s_->tasks.push_back(std::move(task));
  if (s_->idle_threads >= s_->tasks.size() || s_->threads >= s_->max) {
    s_->cv.notify_one();
    return;
  }
  ++s_->threads;
  try {
    std::thread([s = s_] { worker(s); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: a worker that exists takes the task in its turn;
    // with none, the task is not kept (it would run after its caller gave up).
    --s_->threads;
    if (s_->threads > 0) return;
    auto dropped = std::move(s_->tasks.back());
    s_->tasks.pop_back();
    lk.unlock();
    dropped = nullptr;  // what it holds is released outside the lock
    throw;
  }
}

std::size_t ElasticPool::threads() const {
  std::lock_guard lk(s_->mu);
  return s_->threads;
}

std::size_t ElasticPool::queued() const {
  std::lock_guard lk(s_->mu);
  return s_->tasks.size();
}

void ElasticPool::on_drained(std::function<void()> hook) {
  std::lock_guard lk(s_->mu);
  s_->on_drained = std::move(hook);
}

void ElasticPool::worker(std::shared_ptr<State> s) {
  pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
  std::unique_lock lk(s->mu);
  for (;;) {
    if (s->tasks.empty()) {
      if (s->stopping) break;
      ++s->idle_threads;
      bool woke = s->cv.wait_for(lk, s->idle, [&] { return s->stopping || !s->tasks.empty(); });
      --s->idle_threads;
      if (!woke && s->threads > s->min) break;
      continue;
    }
    auto task = std::move(s->tasks.front());
    s->tasks.pop_front();
    lk.unlock();
    try {
      task();
    } catch (...) {
      // A task that throws has already marked what it held (Guarded poisons on
      // unwind) and its call is answered by its responder; the pool goes on.
    }
    task = nullptr;
    lk.lock();
    if (s->tasks.empty() && s->on_drained) {
      auto hook = s->on_drained;
      lk.unlock();
      hook();
      lk.lock();
    }
  }
  --s->threads;
  s->exit_cv.notify_all();
}

}  // namespace nuvra::rt
