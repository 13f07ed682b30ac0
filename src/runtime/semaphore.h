// A counting semaphore whose wait can be cancelled. Waiters sleep on a
// condition variable (no busy waiting) and are served in arrival order.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/cancel.h"
#include "runtime/expected.h"

namespace nuvra::rt {

struct Cancelled {};

class Semaphore {
  struct State;

 public:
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

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  explicit Semaphore(std::size_t permits);

  // Waits for a permit; fails with Cancelled as soon as the token fires.
  Expected<Permit, Cancelled> acquire(const CancelToken* token = nullptr) const;
  std::optional<Permit> try_acquire() const;
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace nuvra::rt
