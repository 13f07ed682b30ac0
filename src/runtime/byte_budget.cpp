#include "runtime/byte_budget.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace nuvra::rt {

struct ByteBudget::State {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t total;
  std::size_t available;
  // Tickets in arrival order: the waiter whose ticket is `serving` goes next.
  std::uint64_t next_ticket = 0;
  std::uint64_t serving = 0;

  explicit State(std::size_t bytes) : total(bytes), available(bytes) {}
};

ByteBudget::Lease& ByteBudget::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    bytes_ = o.bytes_;
    o.bytes_ = 0;
  }
  return *this;
}

void ByteBudget::Lease::release() {
  if (!state_) return;
  {
    std::lock_guard lk(state_->mu);
    state_->available += bytes_;
  }
  state_->cv.notify_all();
  state_.reset();
  bytes_ = 0;
}

ByteBudget::ByteBudget(std::size_t bytes) : s_(std::make_shared<State>(bytes)) {}

ByteBudget::Lease ByteBudget::acquire(std::size_t bytes) const {
  const std::size_t want = std::min(bytes, s_->total);
  std::unique_lock lk(s_->mu);
  const std::uint64_t mine = s_->next_ticket++;
  s_->cv.wait(lk, [&] { return s_->serving == mine && s_->available >= want; });
  s_->available -= want;
  ++s_->serving;
  lk.unlock();
  s_->cv.notify_all();  // the next in line may fit in what is left
  return Lease(s_, want);
}

std::size_t ByteBudget::available() const {
  std::lock_guard lk(s_->mu);
  return s_->available;
}

std::size_t ByteBudget::waiting() const {
  std::lock_guard lk(s_->mu);
  return std::size_t(s_->next_ticket - s_->serving);
}

}  // namespace nuvra::rt
