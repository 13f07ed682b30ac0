/*
 * Hands one bearer from a sender to a suspended receiver through state shared under one mutex. A
 * sent value, a dropped sender, the deadline and the cancel token all complete the same
 * completion, so wait takes no meaning from the wake itself and reads the state again under the
 * lock to learn which end it was.
 */
#include "media_upload/bearer_slot.h"

#include "runtime/runtime.h"

namespace nuvra::media_upload {

namespace {

// The waiting task's wake, taken under the lock and told outside it.
void wake_receiver(detail::BearerSlotState& s, std::unique_lock<std::mutex>& lk) {
  auto wake = std::move(s.wake);
  s.wake.reset();
  lk.unlock();
  if (wake) wake->complete(true);
}

}  // namespace

bool BearerSender::send(std::string bearer) {
  if (!s_) return false;
  // Emptying s_ makes the sender spent: a second send answers false and the destructor's close
  // does nothing.
  auto s = std::move(s_);
  std::unique_lock lk(s->mu);
  bool taken = false;
  if (!s->receiver_gone && !s->value) {
    s->value.emplace(std::move(bearer));
    taken = true;
  }
  s->sender_gone = true;
  wake_receiver(*s, lk);
  return taken;
}

void BearerSender::close() {
  if (!s_) return;
  std::unique_lock lk(s_->mu);
  s_->sender_gone = true;
  wake_receiver(*s_, lk);
  // The lock is already released here, so dropping the last reference cannot destroy a held mutex.
  s_.reset();
}

rt::Task<BearerWaitEnd> BearerReceiver::wait(const rt::CancelToken& cancel, std::chrono::milliseconds wait,
                                             std::string& out) {
  auto s = s_;
  rt::Completion<bool> woke;
  {
    std::lock_guard lk(s->mu);
    // News from before the wait has no wake to complete, so it is looked for here.
    if (s->value || s->sender_gone) woke.complete(true);
    else s->wake = woke;
  }
  woke.keep(cancel.on_cancel([woke] { woke.complete(true); }));
  rt::Timer deadline = rt::Runtime::instance().after(wait, [woke] { woke.complete(true); });
  co_await woke;
  deadline.cancel();
  std::lock_guard lk(s->mu);
  s->wake.reset();
  s->receiver_gone = true;
  if (s->value) {
    out = std::move(*s->value);
    s->value.reset();
    co_return BearerWaitEnd::Received;
  }
  if (cancel.is_cancelled()) co_return BearerWaitEnd::Cancelled;
  if (s->sender_gone) co_return BearerWaitEnd::Closed;
  co_return BearerWaitEnd::TimedOut;
}

void BearerReceiver::close() {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  s_->receiver_gone = true;
  s_->value.reset();
  s_->wake.reset();
}

std::pair<BearerSender, BearerReceiver> bearer_slot() {
  auto s = std::make_shared<detail::BearerSlotState>();
  return {BearerSender(s), BearerReceiver(s)};
}

}  // namespace nuvra::media_upload
