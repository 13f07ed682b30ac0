/*
 * Watches a cancel source and one step's deadline, and turns either into a fired token that ends a
 * blocked request. The mutex guards the current step and the stop flag; the cancelled flag is
 * atomic, so it is read without the lock.
 */
#include "render/prepare_watch.h"

#include "render/render_assets.h"

namespace nuvra::render {

PrepareWatch::PrepareWatch(Options o) : o_(std::move(o)) {
  if (o_.thread) thread_ = std::thread([this] { loop(); });
}

PrepareWatch::~PrepareWatch() { stop(); }

void PrepareWatch::stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

rt::CancelToken PrepareWatch::arm(Clock::time_point deadline) {
  std::lock_guard lk(mu_);
  step_ = Step{root_.child(), deadline, false};
  return step_->token;
}

void PrepareWatch::disarm() {
  std::lock_guard lk(mu_);
  step_.reset();
}

bool PrepareWatch::cancel_seen() {
  if (cancelled()) return true;
  if (o_.take_cancel && o_.take_cancel()) {
    fire_cancel();
    return true;
  }
  return false;
}

std::string PrepareWatch::failure(const char* own) const {
  // A cancel wins over a timeout when both happened.
  if (cancelled()) return kPreparationCancelled;
  std::lock_guard lk(mu_);
  if (step_ && step_->timed_out) return kPreparationTimedOut;
  return own;
}

void PrepareWatch::fire_cancel() {
  cancelled_.store(true);
  root_.cancel();
}

void PrepareWatch::poll() {
  // The callback runs outside the mutex.
  if (!cancelled() && o_.take_cancel && o_.take_cancel()) fire_cancel();
  const auto now = o_.now();
  std::lock_guard lk(mu_);
  if (step_ && !step_->timed_out && now > step_->deadline) {
    step_->timed_out = true;
    step_->token.cancel();
  }
}

void PrepareWatch::loop() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    // poll() takes the same non-recursive mutex, so it must be free here.
    lk.unlock();
    poll();
    lk.lock();
    cv_.wait_for(lk, o_.tick, [&] { return stop_; });
  }
}

}  // namespace nuvra::render
