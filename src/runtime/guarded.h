// Guarded<T>: a value behind a lock that remembers a holder that failed.
// A guard released while an exception unwinds, or poisoned explicitly, marks
// the lock for the rest of the run; later lockers get Poisoned and answer
// "busy" in their own fixed way instead of reading half-updated state.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/expected.h"

namespace nuvra::rt {

struct Poisoned {};

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : g_(std::exchange(o.g_, nullptr)), unwinding_(o.unwinding_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (!g_) return;
      if (std::uncaught_exceptions() > unwinding_) g_->poisoned_.store(true);
      g_->mu_.unlock();
    }
    T& operator*() const { return g_->value_; }
    T* operator->() const { return &g_->value_; }
    // Marks the lock as failed: the state may be half-updated.
    void poison() { g_->poisoned_.store(true); }

   private:
    friend class Guarded;
    explicit Guard(Guarded* g) : g_(g), unwinding_(std::uncaught_exceptions()) {}
    Guarded* g_;
    int unwinding_;
  };

  template <class... A>
  explicit Guarded(A&&... a) : value_(std::forward<A>(a)...) {}

  Expected<Guard, Poisoned> lock() {
    mu_.lock();
    if (poisoned_.load()) {
      mu_.unlock();
      return make_unexpected(Poisoned{});
    }
    return Guard(this);
  }

  // Without waiting: nothing when another holds the lock or it is poisoned.
  std::optional<Guard> try_lock() {
    if (!mu_.try_lock()) return std::nullopt;
    if (poisoned_.load()) {
      mu_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }

  bool is_poisoned() const { return poisoned_.load(); }
  void poison() { poisoned_.store(true); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace nuvra::rt
