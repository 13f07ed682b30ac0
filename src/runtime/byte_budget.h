// A budget of bytes for work that holds large buffers: a lease takes its
// size from the budget and gives it back when dropped; a later lease waits,
// in arrival order, until enough has come back. A lease larger than the whole
// budget waits for all of it, so it runs alone rather than never.
#pragma once

#include <cstddef>
#include <memory>

namespace nuvra::rt {

class ByteBudget {
 public:
  struct State;

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : state_(std::move(o.state_)), bytes_(o.bytes_) { o.bytes_ = 0; }
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }
    void release();
    // What it took from the budget (at most the whole budget).
    std::size_t bytes() const { return bytes_; }

   private:
    friend class ByteBudget;
    Lease(std::shared_ptr<State> s, std::size_t bytes) : state_(std::move(s)), bytes_(bytes) {}
    std::shared_ptr<State> state_;
    std::size_t bytes_ = 0;
  };

  explicit ByteBudget(std::size_t bytes);

  // Waits for `bytes` (or the whole budget, when it asks for more).
  Lease acquire(std::size_t bytes) const;
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace nuvra::rt
