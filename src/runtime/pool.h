// ElasticPool: a thread pool that keeps `min` threads, grows up to `max` when
// every thread is busy, and lets extra threads go after an idle period. Tasks
// that wait (a dialog, the network, a child process) therefore never starve
// the others; beyond `max` tasks queue in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nuvra::rt {

class ElasticPool {
 public:
  ElasticPool(std::string name, std::size_t min_threads, std::size_t max_threads,
              std::chrono::milliseconds idle_timeout);
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  void post(std::function<void()> task);
  std::size_t threads() const;
  std::size_t queued() const;

 private:
  void worker();
  std::string name_;
  std::size_t min_, max_;
  std::chrono::milliseconds idle_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable exit_cv_;
  std::deque<std::function<void()>> tasks_;
  std::size_t threads_ = 0;
  std::size_t idle_threads_ = 0;
  bool stopping_ = false;
};

}  // namespace nuvra::rt
