/*
 * Hands out shares of a byte budget and queues the requests that do not fit. Budget and leases
 * share one State, whose counters, holders and queue are guarded by mu. Acquiring and growing
 * either take bytes at once or queue a waiter; releasing, shrinking and cancelling free room and
 * call serve to pick who goes next. Those picked are told after the lock is dropped.
 */
#include "runtime/byte_budget.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <set>
#include <vector>

#include "runtime/completion.h"

namespace nuvra::rt {

struct ByteBudget::State {
  // Stands for a new lease or a growth. For a new one, take fills in the id, which acquire reads
  // after the grant.
  struct Waiter {
    std::uint64_t lease = 0;   // growth of this lease; 0: a new lease
    std::size_t bytes = 0;     // what it asks for on top of what it holds
    Completion<bool> granted;  // false: cancelled
  };
  std::mutex mu;
  std::size_t total;
  std::size_t used = 0;
  std::uint64_t next_id = 1;
  std::set<std::uint64_t> holders;  // lease ids; the first is the oldest
  std::list<std::shared_ptr<Waiter>> queue;

  explicit State(std::size_t bytes) : total(bytes) {}

  // An unused budget admits any size. With 100 in total and 60 used, 40 fits and 41 does not.
  bool fits(std::size_t bytes) const { return used == 0 || used + bytes <= total; }
  // Ids only rise, so the smallest in the ordered set belongs to the oldest living lease.
  bool oldest(std::uint64_t lease) const { return lease != 0 && !holders.empty() && *holders.begin() == lease; }

  // Under mu: takes from the queue what may go now (in order, and the
  // oldest lease's growth wherever it waits), to be told outside the lock.
  void serve(std::vector<std::shared_ptr<Waiter>>& go) {
    for (auto it = queue.begin(); it != queue.end();) {
      auto& w = *it;
      const bool front = it == queue.begin();
      if ((front && fits(w->bytes)) || oldest(w->lease)) {
        take(*w);
        go.push_back(std::move(w));
        it = queue.erase(it);
        continue;
      }
      ++it;
      if (front) {
        // Only the oldest lease's growth may pass a waiter that does not fit.
        auto o = std::find_if(it, queue.end(), [&](const auto& x) { return oldest(x->lease); });
        if (o == queue.end()) return;
        it = o;
      }
    }
  }
  void take(Waiter& w) {
    used += w.bytes;
    if (w.lease == 0) {
      w.lease = next_id++;
      holders.insert(w.lease);
    }
  }
  // Clamped so that the unsigned count cannot wrap below zero.
  void give_back(std::size_t bytes) { used -= std::min(used, bytes); }
};

namespace {

// Call without holding mu: work that is woken may come back to the budget and lock it.
void tell(std::vector<std::shared_ptr<ByteBudget::State::Waiter>>& go) {
  for (auto& w : go) w->granted.complete(true);
}

// Queues the waiter and waits; false when its token fired first.
Task<bool> wait_in_queue(std::shared_ptr<ByteBudget::State> s, std::shared_ptr<ByteBudget::State::Waiter> w,
                         const CancelToken* token) {
  if (token) {
    // The waiter's completion is given this registration, so strong pointers here could keep the
    // waiter and the state alive in a circle.
    std::weak_ptr<ByteBudget::State> ws = s;
    std::weak_ptr<ByteBudget::State::Waiter> ww = w;
    w->granted.keep(token->on_cancel([ws, ww] {
      auto s = ws.lock();
      auto w = ww.lock();
      if (!s || !w) return;
      std::vector<std::shared_ptr<ByteBudget::State::Waiter>> go;
      {
        std::lock_guard lk(s->mu);
        // Being in the queue, checked under mu, settles a race between grant and cancel: whichever
        // removes the waiter completes it.
        auto it = std::find(s->queue.begin(), s->queue.end(), w);
        if (it == s->queue.end()) return;  // granted already
        s->queue.erase(it);
        s->serve(go);  // it may have held up those behind it
      }
      w->granted.complete(false);
      tell(go);
    }));
  }
  co_return co_await w->granted;
}

}  // namespace

ByteBudget::Lease& ByteBudget::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

void ByteBudget::Lease::release() {
  if (!state_) return;
  std::vector<std::shared_ptr<State::Waiter>> go;
  {
    std::lock_guard lk(state_->mu);
    state_->give_back(bytes_);
    // Must come before serve, so that the next lease counts as the oldest and its waiting growth
    // can go.
    state_->holders.erase(id_);
    state_->serve(go);
  }
  tell(go);
  state_.reset();
  id_ = 0;
  bytes_ = 0;
}

void ByteBudget::Lease::shrink_to(std::size_t bytes) {
  if (!state_ || bytes >= bytes_) return;
  std::vector<std::shared_ptr<State::Waiter>> go;
  {
    std::lock_guard lk(state_->mu);
    state_->give_back(bytes_ - bytes);
    state_->serve(go);
  }
  bytes_ = bytes;
  tell(go);
}

Task<Expected<void, Cancelled>> ByteBudget::Lease::grow_to(std::size_t bytes, const CancelToken* token) {
  if (!state_ || bytes <= bytes_) co_return Expected<void, Cancelled>{};
  if (token && token->is_cancelled()) co_return make_unexpected(Cancelled{});
  auto w = std::make_shared<State::Waiter>();
  w->lease = id_;
  // Only the difference is asked for: growing from 50 to 80 queues 30.
  w->bytes = bytes - bytes_;
  bool now = false;
  {
    std::lock_guard lk(state_->mu);
    // The oldest lease skips both the queue and the limit; others must find the queue empty and
    // the bytes free.
    if (state_->oldest(id_) || (state_->queue.empty() && state_->fits(w->bytes))) {
      state_->take(*w);
      now = true;
    } else {
      state_->queue.push_back(w);
    }
  }
  if (!now && !co_await wait_in_queue(state_, w, token)) co_return make_unexpected(Cancelled{});
  // Set after the grant, so a cancelled growth leaves the lease at its old size.
  bytes_ = bytes;
  co_return Expected<void, Cancelled>{};
}

ByteBudget::ByteBudget(std::size_t bytes) : s_(std::make_shared<State>(bytes)) {}

Task<Expected<ByteBudget::Lease, Cancelled>> ByteBudget::acquire(std::size_t bytes, const CancelToken* token) const {
  if (token && token->is_cancelled()) co_return make_unexpected(Cancelled{});
  auto w = std::make_shared<State::Waiter>();
  // Asking 1000 of a budget of 100 becomes 100, which fits only once nothing is used.
  w->bytes = std::min(bytes, s_->total);
  bool now = false;
  {
    std::lock_guard lk(s_->mu);
    // A small request that would fit still queues behind earlier ones, or it could starve a large
    // one.
    if (s_->queue.empty() && s_->fits(w->bytes)) {
      s_->take(*w);
      now = true;
    } else {
      s_->queue.push_back(w);
    }
  }
  if (!now && !co_await wait_in_queue(s_, w, token)) co_return make_unexpected(Cancelled{});
  co_return Lease(s_, w->lease, w->bytes);
}

std::size_t ByteBudget::available() const {
  std::lock_guard lk(s_->mu);
  // Growth of the oldest lease can push used past total, where the subtraction would wrap.
  return s_->used >= s_->total ? 0 : s_->total - s_->used;
}

std::size_t ByteBudget::waiting() const {
  std::lock_guard lk(s_->mu);
  return s_->queue.size();
}

}  // namespace nuvra::rt
