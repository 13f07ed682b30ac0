// ElasticPool: a thread pool that keeps `min` threads, grows up to `max` when
// every thread is busy, and lets extra threads go after an idle period. Tasks
// that wait (a dialog, the network, a child process) therefore never starve
// the others; beyond `max` tasks queue in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace nuvra::rt {

class ElasticPool {
 public:
  ElasticPool(std::string name, std::size_t min_threads, std::size_t max_threads,
              std::chrono::milliseconds idle_timeout);
  // Runs what is queued, then waits for every worker to leave.
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Queues the task, starting a thread for it when none is free. When the
  // system refuses a thread the task waits for a worker that exists; with no
  // worker at all it is dropped and std::system_error is thrown.
  void post(std::function<void()> task);
  std::size_t threads() const;
  std::size_t queued() const;
  // Called after a task that leaves nothing queued (so not while a burst
  // waits in the queue), on its worker's thread, outside the pool's lock.
  // Set before the first post; it must not throw.
  void on_drained(std::function<void()> hook);

 private:
  // Shared with the detached workers, so a worker that is still leaving
  // never touches a destroyed pool.
  struct State;
  static void worker(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

}  // namespace nuvra::rt
