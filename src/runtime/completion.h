// rt::Completion<T>: one value that some thread delivers later and one task
// (or one thread of its own) waits for. It is the one building block of the
// runtime's waits: a permit, a budget's share, a bearer, a dialog's answer,
// the blocking pool's result. The first complete() wins; later ones are
// refused, so a wait raced by a cancel and a delivery takes exactly one.
//
//   rt::Completion<int> done;
//   start_something([done](int v) { done.complete(v); });
//   int v = co_await done;  // in an rt::Task: resumes on the task pool
#pragma once

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/cancel.h"
#include "runtime/task.h"

namespace nuvra::rt {

template <class T>
class Completion {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    Resumer waiter;
    CancelRegistration kept;
  };

 public:
  Completion() : s_(std::make_shared<State>()) {}

  // False when it was already completed (the value is dropped here).
  bool complete(T value) const {
    return finish([&](State& s) { s.value.emplace(std::move(value)); });
  }
  // The waiter gets the exception at its co_await.
  bool fail(std::exception_ptr e) const {
    return finish([&](State& s) { s.error = std::move(e); });
  }
  bool done() const {
    std::lock_guard lk(s_->mu);
    return s_->done;
  }

  // Keeps what must live while the wait lasts (the token's callback that
  // completes it) and drops it once completed.
  void keep(CancelRegistration reg) const {
    std::unique_lock lk(s_->mu);
    if (!s_->done) {
      s_->kept = std::move(reg);
      return;
    }
    lk.unlock();
    reg.reset();
  }

  // For a thread that may wait (its own, or the blocking pool's).
  T wait() const {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->done; });
    return take(lk);
  }

  class Awaiter {
   public:
    explicit Awaiter(std::shared_ptr<State> s) : s_(std::move(s)) {}
    bool await_ready() const {
      std::lock_guard lk(s_->mu);
      return s_->done;
    }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
      std::lock_guard lk(s_->mu);
      if (s_->done) return false;
      s_->waiter = Resumer(h);
      return true;
    }
    T await_resume() {
      std::unique_lock lk(s_->mu);
      return Completion::take(lk, *s_);
    }

   private:
    std::shared_ptr<State> s_;
  };
  Awaiter operator co_await() const { return Awaiter(s_); }

 private:
  template <class Set>
  bool finish(Set set) const {
    Resumer waiter;
    CancelRegistration kept;
    {
      std::lock_guard lk(s_->mu);
      if (s_->done) return false;
      set(*s_);
      s_->done = true;
      waiter = std::move(s_->waiter);
      kept = std::move(s_->kept);
    }
    s_->cv.notify_all();
    // Outside the lock: a cancel callback that is running may need it.
    kept.reset();
    if (waiter) waiter.resume();
    return true;
  }
  T take(std::unique_lock<std::mutex>& lk) const { return take(lk, *s_); }
  static T take(std::unique_lock<std::mutex>& lk, State& s) {
    if (s.error) {
      auto e = s.error;
      lk.unlock();
      std::rethrow_exception(e);
    }
    T v = std::move(*s.value);
    s.value.reset();
    return v;
  }

  std::shared_ptr<State> s_;
};

namespace detail {
template <class T>
using Delivered = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
Task<void> deliver(Task<T> task, Completion<Delivered<T>> done) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      done.complete(std::monostate{});
    } else {
      done.complete(co_await std::move(task));
    }
  } catch (...) {
    done.fail(std::current_exception());
  }
}
}  // namespace detail

// Runs the task on the task pool and waits on this thread for its end: for
// threads that may wait (an export's own thread, the blocking pool, tests),
// never for a task pool thread, which the task may need.
template <class T>
T block_on(Task<T> task, TaskContext context = {}) {
  Completion<detail::Delivered<T>> done;
  spawn(detail::deliver(std::move(task), done), context);
  if constexpr (std::is_void_v<T>) {
    done.wait();
  } else {
    return done.wait();
  }
}

}  // namespace nuvra::rt
