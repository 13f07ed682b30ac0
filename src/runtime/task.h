// rt::Task<T>: a coroutine that holds no thread while it waits. A command
// that waits on the network, a permit, a bearer, a dialog or the blocking
// pool is written as a Task and co_awaits what it waits on; each stretch of
// work between two waits (a slice) runs on the task pool, and the thread goes
// back to the pool at every wait.
//
//   rt::Task<int> answer() {
//     auto got = co_await rt::blocking([] { return read_the_disk(); });
//     co_return got + 1;
//   }
//   rt::spawn(run_the_command(std::move(call)), {.wipe_stack = true});
//
// A Task starts when it is awaited (or spawned), runs on whichever thread
// resumed it, and resumes its awaiter when it ends, without a hand-off. An
// exception leaves a Task at the co_await that awaited it; one that leaves a
// spawned root ends there. Waits are written once, as awaitables over
// rt::Completion (runtime/completion.h); they resume their task on the task
// pool, never on the thread that completed them.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace nuvra::rt {

// What every task of one spawned chain shares.
struct TaskContext {
  // The chain handles a credential: after each slice, the stack that slice
  // used below the pool's frame is overwritten (rt::wipe_stack_below).
  bool wipe_stack = false;
};

template <class T = void>
class Task;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;  // the awaiting task; none for a root
  const TaskContext* context = nullptr;
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct Final {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      if (auto next = h.promise().continuation) return next;
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  Final final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;

  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  // Awaiting starts the task; the awaiter goes on when it ends.
  bool await_ready() const noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> awaiting) noexcept {
    static_assert(std::is_base_of_v<detail::PromiseBase, P>, "an rt::Task is awaited only from an rt::Task");
    h_.promise().continuation = awaiting;
    h_.promise().context = awaiting.promise().context;
    return h_;
  }
  T await_resume() {
    auto& p = h_.promise();
    if (p.error) std::rethrow_exception(p.error);
    if constexpr (!std::is_void_v<T>) return std::move(*p.value);
  }

 private:
  friend struct detail::Promise<T>;
  explicit Task(std::coroutine_handle<promise_type> h) noexcept : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

// A suspended task, to be resumed once on the task pool with its chain's
// context. Awaitables keep one while their task waits.
class Resumer {
 public:
  Resumer() = default;
  template <class P>
  explicit Resumer(std::coroutine_handle<P> h) noexcept : h_(h), context_(h.promise().context) {
    static_assert(std::is_base_of_v<detail::PromiseBase, P>, "only an rt::Task waits on the runtime's awaitables");
  }
  Resumer(Resumer&& o) noexcept : h_(std::exchange(o.h_, {})), context_(o.context_) {}
  Resumer& operator=(Resumer&& o) noexcept {
    h_ = std::exchange(o.h_, {});
    context_ = o.context_;
    return *this;
  }
  Resumer(const Resumer&) = delete;
  Resumer& operator=(const Resumer&) = delete;
  explicit operator bool() const { return bool(h_); }
  // Posts the task's next slice to the task pool; at most once.
  void resume();

 private:
  std::coroutine_handle<> h_;
  const TaskContext* context_ = nullptr;
};

// Runs the task on the task pool, on its own: nothing awaits it, and it
// frees itself when it ends (an exception that leaves it is dropped, so the
// task must answer its caller on every path, as a responder does).
void spawn(Task<void> task, TaskContext context = {});

}  // namespace nuvra::rt
