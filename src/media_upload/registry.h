// The upload registry: which upload ids are running (with their cancel
// signals), which uploads wait for a bearer, and which ids were cancelled
// before their upload began. Each table has its own lock; the order is
// `running` before `early_cancels`, `bearer_waiters` always alone, and no
// lock is held across a wait.
#pragma once

#ifndef NUVRA_BUILDING_MEDIA_UPLOAD
#error "media_upload/registry.h is private to nuvra_media_upload"
#endif

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "media_upload/bearer_slot.h"
#include "media_upload/state.h"
#include "runtime/cancel.h"
#include "runtime/expected.h"
#include "runtime/guarded.h"

namespace nuvra::media_upload {

inline constexpr std::size_t kMaxEarlyCancels = 256;
inline constexpr const char* kDefaultIdPrefix = "anonymous-upload-";

// The sending end of one upload's cancel signal; the flow watches the same
// token. Cancelling twice changes nothing.
struct UploadEntry {
  rt::CancelToken cancel;
};

struct UploadRegistry {
  rt::Guarded<std::unordered_map<std::string, std::shared_ptr<UploadEntry>>> running;
  rt::Guarded<std::unordered_map<std::string, BearerSender>> bearer_waiters;
  rt::Guarded<std::deque<std::string>> early_cancels;
};

// The guard of one registered upload: releasing it (once, when the flow ends
// or its task is dropped) removes the id from `running` and its bearer waiter.
class UploadRegistration {
 public:
  UploadRegistration() = default;
  UploadRegistration(std::string id, std::shared_ptr<UploadRegistry> registry)
      : id_(std::move(id)), registry_(std::move(registry)) {}
  UploadRegistration(UploadRegistration&& o) noexcept = default;
  UploadRegistration& operator=(UploadRegistration&& o) noexcept;
  UploadRegistration(const UploadRegistration&) = delete;
  UploadRegistration& operator=(const UploadRegistration&) = delete;
  ~UploadRegistration() { release(); }

  void release();

 private:
  std::string id_;
  std::shared_ptr<UploadRegistry> registry_;
};

struct RegisteredUpload {
  std::string id;
  rt::CancelToken cancel;
  UploadRegistration registration;
};

// The default id "anonymous-upload-{n}", n counting from 0 for the whole run.
std::string next_default_upload_id();

// "busy: Nuvra is busy" when `running` is marked failed; "invalid_argument:
// that upload id is already in use" when the id runs. An id cancelled early
// registers with its signal already set.
Expected<RegisteredUpload, std::string> register_upload(const std::shared_ptr<UploadRegistry>& registry,
                                                        std::optional<std::string> upload_id);

void remove_bearer_waiter(UploadRegistry& registry, const std::string& id);

// The control commands' logic. cancel: true when a running upload was
// signalled; false when the id was queued (or nothing could be done).
bool cancel_upload(UploadRegistry& registry, const std::string& id);
// True when an upload of that id waited for a bearer and took this one.
bool provide_bearer(UploadRegistry& registry, const std::string& id, std::string bearer);

}  // namespace nuvra::media_upload
