/*
 * Turns upload events into JSON for the page's channel and gets a fresh bearer by parking a sender
 * in the shared registry until the page's answer arrives through it. await_bearer_or_cancel checks
 * the cancel token first, then runs request_bearer and falls back to the start token when no
 * bearer came. The waiter is stored before needBearer goes out, because an answer that finds no
 * waiter under its id is refused.
 */
#include "media_upload/hooks.h"

#include "media_upload/registry.h"
#include "runtime/text.h"

namespace nuvra::media_upload {

fw::Json UploadEvent::to_json() const {
  switch (kind) {
    case Kind::Phase: return {{"event", "phase"}, {"phase", phase}};
    case Kind::Progress: return {{"event", "progress"}, {"sent", sent}, {"total", total}};
    case Kind::NeedBearer: break;
  }
  return {{"event", "needBearer"}};
}

void UploadHooks::emit(const UploadEvent& event) const {
  if (channel) (void)channel->send(event.to_json());
}

// The returned function holds its own copy of the channel, so it may outlive these hooks. Without
// a channel it is an empty std::function, which throws if called untested.
EventSink UploadHooks::sink() const {
  if (!channel) return {};
  auto ch = *channel;
  return [ch](const UploadEvent& e) { (void)ch.send(e.to_json()); };
}

rt::Task<Expected<std::optional<std::string>, std::string>> UploadHooks::request_bearer(
    const rt::CancelToken& cancel, std::chrono::milliseconds wait) const {
  if (!channel || !registry) co_return std::optional<std::string>{};
  auto slot = bearer_slot();
  BearerSender sender = std::move(slot.first);
  BearerReceiver receiver = std::move(slot.second);
  {
    auto waiters = registry->bearer_waiters.lock();
    if (!waiters) co_return std::optional<std::string>{};
    // Replacing an earlier waiter of this id drops it, which ends its wait.
    (**waiters).insert_or_assign(upload_id, std::move(sender));
  }
  if (!channel->send(UploadEvent::need_bearer().to_json())) {
    // The waiter stays until upload_provide_bearer or the release removes it.
    co_return std::optional<std::string>{};
  }
  std::string bearer;
  auto end = co_await receiver.wait(cancel, wait, bearer);
  // Needed after a timeout or a cancel, when the sender is still stored. After an answer
  // provide_bearer has already taken it out, and this finds nothing.
  remove_bearer_waiter(*registry, upload_id);
  if (end == BearerWaitEnd::Cancelled) co_return make_unexpected(std::string(kCancelledText));
  // A timeout, a dropped sender and a blank answer all end as no bearer; only cancellation is an
  // error.
  if (end != BearerWaitEnd::Received || rt::is_blank(bearer)) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(std::move(bearer));
}

rt::Task<Expected<std::string, std::string>> await_bearer_or_cancel(const UploadHooks& hooks,
                                                                    const rt::CancelToken& cancel,
                                                                    std::string start_token) {
  if (cancel.is_cancelled()) co_return make_unexpected(std::string(kCancelledText));
  auto got = co_await hooks.request_bearer(cancel);
  if (!got) co_return make_unexpected(got.error());
  if (*got) co_return std::move(**got);
  co_return start_token;
}

}  // namespace nuvra::media_upload
