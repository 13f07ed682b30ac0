// What an upload tells the page on its channel (UploadEvent) and how it asks
// the page for a fresh bearer before each API request (UploadHooks). Uploads
// without a channel emit nothing and never wait for a bearer.
#pragma once

#ifndef NUVRA_BUILDING_MEDIA_UPLOAD
#error "media_upload/hooks.h is private to nuvra_media_upload"
#endif

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/invoke.h"
#include "runtime/cancel.h"
#include "runtime/expected.h"
#include "runtime/task.h"

namespace nuvra::media_upload {

struct UploadRegistry;

inline constexpr std::chrono::milliseconds kBearerWait{5000};
inline constexpr const char* kCancelledText = "cancelled: Upload cancelled";

struct UploadEvent {
  enum class Kind { Phase, Progress, NeedBearer };
  Kind kind = Kind::NeedBearer;
  std::string phase;  // "presign", "upload", "record"
  std::uint64_t sent = 0;
  std::uint64_t total = 0;

  static UploadEvent make_phase(std::string p) { return {Kind::Phase, std::move(p), 0, 0}; }
  static UploadEvent progress(std::uint64_t sent, std::uint64_t total) { return {Kind::Progress, {}, sent, total}; }
  static UploadEvent need_bearer() { return {Kind::NeedBearer, {}, 0, 0}; }

  // {"event":"phase","phase":P}, {"event":"progress","sent":S,"total":T},
  // {"event":"needBearer"}.
  fw::Json to_json() const;
};

// Where the body stream reports its progress.
using EventSink = std::function<void(const UploadEvent&)>;

struct UploadHooks {
  std::string upload_id;
  std::shared_ptr<UploadRegistry> registry;
  std::optional<fw::Channel> channel;

  // Sends one event on the channel; failures are ignored.
  void emit(const UploadEvent& event) const;
  EventSink sink() const;

  // One bearer request: sends needBearer and waits up to 5 s for the page's
  // answer, the upload's cancel signal or a dropped waiter. Without a channel
  // it ends at once. Answers the bearer (untrimmed; a blank answer counts as
  // none), none, or kCancelledText when the cancel signal won.
  rt::Task<Expected<std::optional<std::string>, std::string>> request_bearer(
      const rt::CancelToken& cancel, std::chrono::milliseconds wait = kBearerWait) const;
};

// The token for the next API request: the page's fresh bearer, or else the
// token the upload was started with; kCancelledText when cancelled first.
rt::Task<Expected<std::string, std::string>> await_bearer_or_cancel(const UploadHooks& hooks,
                                                                    const rt::CancelToken& cancel,
                                                                    std::string start_token);

}  // namespace nuvra::media_upload
