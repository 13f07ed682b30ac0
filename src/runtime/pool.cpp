#include "runtime/pool.h"

#include <pthread.h>

namespace nuvra::rt {

ElasticPool::ElasticPool(std::string name, std::size_t min_threads, std::size_t max_threads,
                         std::chrono::milliseconds idle_timeout)
    : name_(std::move(name)), min_(min_threads), max_(max_threads < 1 ? 1 : max_threads),
      idle_(idle_timeout) {}

ElasticPool::~ElasticPool() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  cv_.notify_all();
  exit_cv_.wait(lk, [&] { return threads_ == 0; });
}

void ElasticPool::post(std::function<void()> task) {
  std::lock_guard lk(mu_);
  tasks_.push_back(std::move(task));
  if (idle_threads_ >= tasks_.size()) {
    cv_.notify_one();
    return;
  }
  if (threads_ < max_) {
    ++threads_;
    std::thread t([this] { worker(); });
    t.detach();
  } else {
    cv_.notify_one();
  }
}

std::size_t ElasticPool::threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

std::size_t ElasticPool::queued() const {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

void ElasticPool::worker() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock lk(mu_);
  for (;;) {
    if (tasks_.empty()) {
      ++idle_threads_;
      bool woke = cv_.wait_for(lk, idle_, [&] { return stopping_ || !tasks_.empty(); });
      --idle_threads_;
      if (!woke && threads_ > min_) break;
      if (stopping_ && tasks_.empty()) break;
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lk.unlock();
    try {
      task();
    } catch (...) {
      // A task that throws has already marked what it held (Guarded poisons on
      // unwind) and its call is answered by its responder; the pool goes on.
    }
    task = nullptr;
    lk.lock();
  }
  --threads_;
  exit_cv_.notify_all();
}

}  // namespace nuvra::rt
