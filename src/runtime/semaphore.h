// A counting semaphore whose wait can be cancelled. Waiters are served in
// arrival order and hold no thread: a task awaits acquire(), other code
// queues a callback with acquire_async, in the same queue, so hundreds of
// waiters cost no threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "runtime/cancel.h"
#include "runtime/expected.h"
#include "runtime/task.h"

namespace nuvra::rt {

struct Cancelled {};

class Semaphore {
 public:
  struct State;

  // Returns its permit when destroyed.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& o) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();
    void release();
    explicit operator bool() const { return state_ != nullptr; }
    // For the semaphore's own hand-over of a permit.
    static Permit adopt(std::shared_ptr<State> s) { return Permit(std::move(s)); }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  explicit Semaphore(std::size_t permits);

  // Waits for a permit; fails with Cancelled as soon as the token fires. The
  // token must outlive the wait.
  Task<Expected<Permit, Cancelled>> acquire(const CancelToken* token = nullptr) const;
  std::optional<Permit> try_acquire() const;

  // Calls `granted` once with a permit, in arrival order with every other
  // waiter. It runs on this thread when a permit is free now, else on the
  // thread that frees one, outside the semaphore's lock: keep it short (post
  // the real work to a pool). A permit dropped unused goes to the next waiter.
  // With a token that fires first, `refused` runs instead (on the cancelling
  // thread) and the waiter leaves the queue.
  void acquire_async(std::function<void(Permit)> granted, const CancelToken* token = nullptr,
                     std::function<void()> refused = {}) const;
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace nuvra::rt
