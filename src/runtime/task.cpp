#include "runtime/task.h"

#include <system_error>

#include "runtime/runtime.h"
#include "runtime/secret.h"

namespace nuvra::rt {

namespace {

// A spawned chain's outermost frame: it holds the chain's context and frees
// itself when the task it awaits has ended.
struct Root {
  struct promise_type : detail::PromiseBase {
    TaskContext own;
    promise_type() { context = &own; }
    Root get_return_object() noexcept { return Root{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept {}
  };
  std::coroutine_handle<promise_type> h;
};

Root run_root(Task<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    // What the task held is released with its frame; its caller was
    // answered by the responder that went with it.
  }
}

void run_slice(std::coroutine_handle<> h, bool wipe) {
  h.resume();
  // The slice may have left a credential in the frames below this one.
  if (wipe) wipe_stack_below();
}

}  // namespace

void Resumer::resume() {
  auto h = std::exchange(h_, {});
  if (!h) return;
  // Read now: the chain, its context with it, may end during the slice.
  const bool wipe = context_ && context_->wipe_stack;
  try {
    Runtime::instance().spawn([h, wipe] { run_slice(h, wipe); });
  } catch (const std::system_error&) {
    // The pool has no thread at all and none can start: the slice runs
    // here rather than never.
    run_slice(h, wipe);
  }
}

void spawn(Task<void> task, TaskContext context) {
  Root root = run_root(std::move(task));
  root.h.promise().own = context;
  try {
    Runtime::instance().spawn([h = root.h, wipe = context.wipe_stack] { run_slice(h, wipe); });
  } catch (...) {
    root.h.destroy();
    throw;
  }
}

}  // namespace nuvra::rt
