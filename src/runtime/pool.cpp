#include "runtime/pool.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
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
  // Workers that have just run out of work look for more for a moment before
  // they sleep: a task posted meanwhile (a wait's resumption, most often)
  // starts at once, with no wake-up of a sleeping thread.
  std::atomic<std::size_t> queued{0};
  std::atomic<std::size_t> spinning{0};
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
  s_->queued.store(s_->tasks.size(), std::memory_order_release);
  // A spinning worker takes it; else one asleep is woken, or one is made.
  if (s_->spinning.load(std::memory_order_acquire) >= s_->tasks.size()) return;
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
    s_->queued.store(s_->tasks.size(), std::memory_order_release);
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

namespace {

constexpr auto kSpin = std::chrono::microseconds(300);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// True when work came within kSpin; called without the pool's lock. The
// processor is given up now and then, so a spinner costs little when others
// have work.
bool work_came(std::atomic<std::size_t>& queued) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  do {
    for (int i = 0; i < 256; ++i) {
      if (queued.load(std::memory_order_acquire) > 0) return true;
      cpu_relax();
    }
    sched_yield();
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

}  // namespace

void ElasticPool::worker(std::shared_ptr<State> s) {
  pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
  std::unique_lock lk(s->mu);
  bool spun = false;  // once per run out of work
  for (;;) {
    if (s->tasks.empty()) {
      if (s->stopping) break;
      // One spinner at a time: the others sleep at once.
      if (!spun && s->spinning.load(std::memory_order_acquire) == 0) {
        spun = true;
        s->spinning.fetch_add(1, std::memory_order_acq_rel);
        lk.unlock();
        work_came(s->queued);
        s->spinning.fetch_sub(1, std::memory_order_acq_rel);
        lk.lock();
        continue;
      }
      ++s->idle_threads;
      bool woke = s->cv.wait_for(lk, s->idle, [&] { return s->stopping || !s->tasks.empty(); });
      --s->idle_threads;
      if (!woke && s->threads > s->min) break;
      continue;
    }
    spun = false;
    auto task = std::move(s->tasks.front());
    s->tasks.pop_front();
    s->queued.store(s->tasks.size(), std::memory_order_release);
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
