// UploadState: the registry of running uploads (cancel signals, bearer
// hand-over, ids cancelled before their start) and the semaphore that admits
// at most three uploads at once.
#pragma once

#include <memory>

#include "runtime/semaphore.h"

namespace nuvra::media_upload {

inline constexpr std::size_t kMaxConcurrentUploads = 3;

struct UploadRegistry;  // media_upload/registry.h

// One per run, never replaced; every upload holds a reference to the
// registry while it runs. The semaphore is never closed.
struct UploadState {
  UploadState();
  std::shared_ptr<UploadRegistry> registry;
  std::shared_ptr<rt::Semaphore> permits = std::make_shared<rt::Semaphore>(kMaxConcurrentUploads);
};

}  // namespace nuvra::media_upload
