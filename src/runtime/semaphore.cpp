#include "runtime/semaphore.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>

namespace nuvra::rt {

struct Semaphore::State {
  struct Waiter {
    bool granted = false;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::size_t permits;
  std::list<Waiter*> queue;  // FIFO; a release hands its permit to the front

  explicit State(std::size_t p) : permits(p) {}

  void give_back_locked() {
    if (!queue.empty()) {
      queue.front()->granted = true;
      queue.pop_front();
      cv.notify_all();
    } else {
      ++permits;
    }
  }
  void give_back() {
    std::lock_guard lk(mu);
    give_back_locked();
  }
};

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
    state_->give_back();
    state_.reset();
  }
}

Semaphore::Semaphore(std::size_t permits) : s_(std::make_shared<State>(permits)) {}

Expected<Semaphore::Permit, Cancelled> Semaphore::acquire(const CancelToken* token) const {
  if (token && token->is_cancelled()) return make_unexpected(Cancelled{});
  std::unique_lock lk(s_->mu);
  if (s_->permits > 0 && s_->queue.empty()) {
    --s_->permits;
    return Permit(s_);
  }
  State::Waiter me;
  s_->queue.push_back(&me);
  lk.unlock();
  // Declared before the wait's lock is taken again, so it is destroyed after
  // that lock is released: unregistering waits for a callback that is
  // running, and that callback needs the lock.
  CancelRegistration reg;
  if (token) {
    auto s = s_;
    reg = token->on_cancel([s] {
      std::lock_guard g(s->mu);
      s->cv.notify_all();
    });
  }
  std::unique_lock wait_lk(s_->mu);
  s_->cv.wait(wait_lk, [&] { return me.granted || (token && token->is_cancelled()); });
  if (me.granted) {
    if (token && token->is_cancelled()) {
      s_->give_back_locked();  // cancelled while the permit arrived: pass it on
      return make_unexpected(Cancelled{});
    }
    return Permit(s_);
  }
  s_->queue.remove(&me);
  return make_unexpected(Cancelled{});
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
