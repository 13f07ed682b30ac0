// CancelToken: a shared, one-way cancel signal passed down to whatever waits.
// Waiters either poll is_cancelled(), sleep with wait_for(), or register a
// callback that wakes them (a curl multi wake-up, a condition variable, a kill).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace nuvra::rt {

class CancelToken;

// Unregisters its callback when destroyed; waits for it if it is running on
// another thread, so the callback never outlives what it captured.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& o) noexcept;
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  void reset();

 private:
  friend class CancelToken;
  struct State;
  CancelRegistration(std::shared_ptr<void> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  std::shared_ptr<void> state_;
  std::uint64_t id_ = 0;
};

class CancelToken {
 public:
  CancelToken();

  void cancel() const;
  bool is_cancelled() const;

  // Runs fn once when the token is cancelled; at once (on this thread) when it
  // already is. Callbacks must be short and must not block.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;

  // Sleeps until cancelled or until the timeout; true when cancelled.
  bool wait_for(std::chrono::milliseconds timeout) const;

  // A token that is cancelled with this one, and may also be cancelled on its
  // own without touching this one.
  CancelToken child() const;

 private:
  friend class CancelRegistration;
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace nuvra::rt
