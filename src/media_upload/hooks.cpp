#include "media_upload/hooks.h"

#include "media_upload/registry.h"

namespace nuvra::media_upload {

fw::Json UploadEvent::to_json() const {
  switch (kind) {
    case Kind::Phase:
      return {{"event", "phase"}, {"phase", phase}};
    case Kind::Progress:
      return {{"event", "progress"}, {"sent", sent}, {"total", total}};
    case Kind::NeedBearer:
      break;
  }
  return {{"event", "needBearer"}};
}

void UploadHooks::emit(const UploadEvent& event) const {
  if (channel) (void)channel->send(event.to_json());
}

EventSink UploadHooks::sink() const {
  if (!channel) return {};
  auto ch = *channel;
  return [ch](const UploadEvent& e) { (void)ch.send(e.to_json()); };
}

Expected<std::optional<std::string>, std::string> UploadHooks::request_bearer(const rt::CancelToken& cancel,
                                                                              std::chrono::milliseconds wait) const {
  if (!channel || !registry) return std::optional<std::string>{};
  auto deadline = std::chrono::steady_clock::now() + wait;
  auto [sender, receiver] = bearer_slot();
  {
    auto waiters = registry->bearer_waiters.lock();
    if (!waiters) return std::optional<std::string>{};
    // Replacing an earlier waiter of this id drops it, which ends its wait.
    (**waiters).insert_or_assign(upload_id, std::move(sender));
  }
  if (!channel->send(UploadEvent::need_bearer().to_json())) {
    // The waiter stays until upload_provide_bearer or the release removes it.
    return std::optional<std::string>{};
  }
  std::string bearer;
  auto end = receiver.wait(cancel, deadline, bearer);
  remove_bearer_waiter(*registry, upload_id);
  if (end == BearerWaitEnd::Cancelled) return make_unexpected(std::string(kCancelledText));
  if (end != BearerWaitEnd::Received || is_blank(bearer)) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(bearer));
}

Expected<std::string, std::string> await_bearer_or_cancel(const UploadHooks& hooks, const rt::CancelToken& cancel,
                                                          const std::string& start_token) {
  if (cancel.is_cancelled()) return make_unexpected(std::string(kCancelledText));
  auto got = hooks.request_bearer(cancel);
  if (!got) return make_unexpected(got.error());
  if (*got) return std::move(**got);
  return start_token;
}

namespace {
// Unicode White_Space in UTF-8: ASCII blanks, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::size_t blank_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (i + 2 < s.size()) {
    unsigned char c1 = b(i + 1), c2 = b(i + 2);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;
    if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;
  }
  return 0;
}
}  // namespace

std::string_view trim_blanks(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto n = blank_at(s, start);
    if (!n) break;
    start += n;
  }
  s.remove_prefix(start);
  // From the back: try 1-, 2- and 3-byte blanks ending at the last byte.
  for (;;) {
    bool cut = false;
    for (std::size_t len : {std::size_t(1), std::size_t(2), std::size_t(3)}) {
      if (s.size() >= len && blank_at(s, s.size() - len) == len) {
        s.remove_suffix(len);
        cut = true;
        break;
      }
    }
    if (!cut) break;
  }
  return s;
}

bool is_blank(std::string_view text) { return trim_blanks(text).empty(); }

}  // namespace nuvra::media_upload
