// A budget of bytes for work that holds large buffers (API answers): a lease
// takes its size from the budget and gives it back as it shrinks or drops.
// Waits hold no thread, go in arrival order, and end on their token.
//
// A lease may grow while its work learns how much it needs (a body without
// a declared length). Growth that fits is granted at once; otherwise it
// waits in the queue, except for the oldest lease, which is always granted:
// so leases that each wait for more can never hold one another up for good,
// and the budget is exceeded by at most what the oldest lease adds. A lease
// asked larger than the whole budget takes all of it: it waits until the
// budget is unused, then runs alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/cancel.h"
#include "runtime/expected.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"

namespace nuvra::rt {

class ByteBudget {
 public:
  struct State;

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept
        : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)), bytes_(std::exchange(o.bytes_, 0)) {}
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }
    void release();
    // What it holds of the budget.
    std::size_t bytes() const { return bytes_; }
    // Gives back what it holds above `bytes`.
    void shrink_to(std::size_t bytes);
    // Waits until it holds `bytes` (nothing to wait for when it already
    // does). The lease and the token must outlive the wait.
    Task<Expected<void, Cancelled>> grow_to(std::size_t bytes, const CancelToken* token = nullptr);

   private:
    friend class ByteBudget;
    Lease(std::shared_ptr<State> s, std::uint64_t id, std::size_t bytes)
        : state_(std::move(s)), id_(id), bytes_(bytes) {}
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
    std::size_t bytes_ = 0;
  };

  explicit ByteBudget(std::size_t bytes);

  // Waits for `bytes` (the whole budget, when it asks for more). The token
  // must outlive the wait.
  Task<Expected<Lease, Cancelled>> acquire(std::size_t bytes, const CancelToken* token = nullptr) const;
  std::size_t available() const;  // 0 while the oldest lease has grown past the budget
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace nuvra::rt
