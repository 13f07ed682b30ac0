#include "runtime/semaphore.h"

#include <algorithm>
#include <list>
#include <mutex>

#include "runtime/completion.h"

namespace nuvra::rt {

struct Semaphore::State {
  struct Waiter {
    bool done = false;  // granted or refused; set under the lock
    std::function<void(Permit)> granted;
    std::function<void()> refused;
    CancelRegistration reg;
  };
  std::mutex mu;
  std::size_t permits;
  std::list<std::shared_ptr<Waiter>> queue;  // FIFO; a release hands its permit to the front

  explicit State(std::size_t p) : permits(p) {}
};

namespace {

// Hands one permit to the front waiter, or back to the count. An async
// waiter's callback runs here, after the lock is released.
void give_back(const std::shared_ptr<Semaphore::State>& s);

}  // namespace

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() {
  if (state_) {
    auto s = std::move(state_);
    state_.reset();
    give_back(s);
  }
}

namespace {

void give_back(const std::shared_ptr<Semaphore::State>& s) {
  std::unique_lock lk(s->mu);
  if (s->queue.empty()) {
    ++s->permits;
    return;
  }
  auto w = std::move(s->queue.front());
  s->queue.pop_front();
  w->done = true;
  auto granted = std::move(w->granted);
  auto reg = std::move(w->reg);
  lk.unlock();
  reg.reset();  // waits for a cancel callback that is running; it sees `done` and does nothing
  granted(Semaphore::Permit::adopt(s));
}

}  // namespace

Semaphore::Semaphore(std::size_t permits) : s_(std::make_shared<State>(permits)) {}

Task<Expected<Semaphore::Permit, Cancelled>> Semaphore::acquire(const CancelToken* token) const {
  Completion<Expected<Permit, Cancelled>> got;
  // A permit granted once the wait has ended goes back as the Permit drops.
  acquire_async([got](Permit p) { got.complete(std::move(p)); }, token,
                [got] { got.complete(make_unexpected(Cancelled{})); });
  co_return co_await got;
}

void Semaphore::acquire_async(std::function<void(Permit)> granted, const CancelToken* token,
                              std::function<void()> refused) const {
  if (token && token->is_cancelled()) {
    if (refused) refused();
    return;
  }
  std::unique_lock lk(s_->mu);
  if (s_->permits > 0 && s_->queue.empty()) {
    --s_->permits;
    lk.unlock();
    granted(Permit(s_));
    return;
  }
  auto w = std::make_shared<State::Waiter>();
  w->granted = std::move(granted);
  w->refused = std::move(refused);
  s_->queue.push_back(w);
  lk.unlock();
  if (!token) return;
  // Weak references: the registration lives in the waiter, and the token's
  // callback must not keep the waiter alive in a cycle.
  std::weak_ptr<State> ws = s_;
  std::weak_ptr<State::Waiter> ww = w;
  CancelRegistration reg = token->on_cancel([ws, ww] {
    auto s = ws.lock();
    auto w = ww.lock();
    if (!s || !w) return;
    std::function<void()> refused;
    {
      std::lock_guard g(s->mu);
      if (w->done) return;
      w->done = true;
      s->queue.remove(w);
      refused = std::move(w->refused);
      w->granted = nullptr;
    }
    if (refused) refused();
  });
  lk.lock();
  if (!w->done) {
    w->reg = std::move(reg);
    return;
  }
  lk.unlock();
  // Granted or refused before the registration was stored: drop it here.
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() const {
  std::lock_guard lk(s_->mu);
  if (s_->permits == 0 || !s_->queue.empty()) return std::nullopt;
  --s_->permits;
  return Permit(s_);
}

std::size_t Semaphore::available() const {
  std::lock_guard lk(s_->mu);
  return s_->permits;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lk(s_->mu);
  return s_->queue.size();
}

}  // namespace nuvra::rt
