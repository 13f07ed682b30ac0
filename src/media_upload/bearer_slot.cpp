#include "media_upload/bearer_slot.h"

namespace nuvra::media_upload {

bool BearerSender::send(std::string bearer) {
  if (!s_) return false;
  auto s = std::move(s_);
  bool taken = false;
  {
    std::lock_guard lk(s->mu);
    if (!s->receiver_gone && !s->value) {
      s->value.emplace(std::move(bearer));
      taken = true;
    }
    s->sender_gone = true;
  }
  s->cv.notify_all();
  return taken;
}

void BearerSender::close() {
  if (!s_) return;
  {
    std::lock_guard lk(s_->mu);
    s_->sender_gone = true;
  }
  s_->cv.notify_all();
  s_.reset();
}

BearerWaitEnd BearerReceiver::wait(const rt::CancelToken& cancel, std::chrono::steady_clock::time_point deadline,
                                   std::string& out) {
  auto s = s_;
  auto reg = cancel.on_cancel([s] {
    std::lock_guard lk(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lk(s->mu);
  s->cv.wait_until(lk, deadline, [&] { return s->value || s->sender_gone || cancel.is_cancelled(); });
  s->receiver_gone = true;
  if (s->value) {
    out = std::move(*s->value);
    s->value.reset();
    return BearerWaitEnd::Received;
  }
  if (cancel.is_cancelled()) return BearerWaitEnd::Cancelled;
  if (s->sender_gone) return BearerWaitEnd::Closed;
  return BearerWaitEnd::TimedOut;
}

void BearerReceiver::close() {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  s_->receiver_gone = true;
  s_->value.reset();
}

std::pair<BearerSender, BearerReceiver> bearer_slot() {
  auto s = std::make_shared<detail::BearerSlotState>();
  return {BearerSender(s), BearerReceiver(s)};
}

}  // namespace nuvra::media_upload
