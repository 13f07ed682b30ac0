/*
 * Copies of a token share one State, whose mutex guards the callback map and whose condition
 * variable serves both sleepers and threads waiting to unregister. cancel() sets the flag, then
 * takes callbacks out in id order and runs them one at a time with the mutex released. A child
 * token is tied to its parent by a callback that holds the child's State weakly.
 */
#include "runtime/cancel.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace nuvra::rt {

struct CancelToken::State {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> cancelled{false};
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  std::vector<CancelRegistration> parent_links;

  // Waits only while another thread is inside this very callback; on the callback's own thread the
  // wait could never end.
  void unregister(std::uint64_t id) {
    std::unique_lock lk(mu);
    callbacks.erase(id);
    if (running_id == id && running_thread != std::this_thread::get_id()) {
      cv.wait(lk, [&] { return running_id != id; });
    }
  }
};

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (state_ && id_ != 0) {
    static_cast<CancelToken::State*>(state_.get())->unregister(id_);
  }
  state_.reset();
  id_ = 0;
}

CancelToken::CancelToken() : s_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  std::unique_lock lk(s_->mu);
  // A second caller returns here, even while the first still runs callbacks.
  if (s_->cancelled.exchange(true)) return;
  s_->cv.notify_all();
  s_->running_thread = std::this_thread::get_id();
  while (!s_->callbacks.empty()) {
    auto it = s_->callbacks.begin();
    auto id = it->first;
    auto fn = std::move(it->second);
    s_->callbacks.erase(it);
    s_->running_id = id;
    // Unlocked so that fn may call on_cancel or reset its own registration, both of which lock mu.
    lk.unlock();
    fn();
    lk.lock();
    s_->running_id = 0;
    s_->cv.notify_all();
  }
}

bool CancelToken::is_cancelled() const { return s_->cancelled.load(std::memory_order_acquire); }

CancelRegistration CancelToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->cancelled) {
      auto id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(s_, id);
    }
  }
  fn();
  return {};
}

bool CancelToken::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, timeout, [&] { return s_->cancelled.load(); });
}

CancelToken CancelToken::child() const {
  CancelToken c;
  std::weak_ptr<State> weak = c.s_;
  auto link = on_cancel([weak] {
    if (auto s = weak.lock()) {
      CancelToken t;
      t.s_ = s;
      t.cancel();
    }
  });
  std::lock_guard lk(c.s_->mu);
  // The child's State owns the link, so when that State goes, the callback leaves the parent.
  c.s_->parent_links.push_back(std::move(link));
  return c;
}

}  // namespace nuvra::rt
