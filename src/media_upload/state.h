// UploadState: the registry of running uploads (cancel signals, bearer
// hand-over, ids cancelled before their start) and the semaphore that admits
// at most three uploads at once.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/cancel.h"
#include "runtime/guarded.h"
#include "runtime/semaphore.h"

namespace nuvra::media_upload {

inline constexpr std::size_t kMaxConcurrentUploads = 3;

struct UploadRegistry;  // defined by the upload flow

struct UploadState {
  UploadState();
  std::shared_ptr<UploadRegistry> registry;
  std::shared_ptr<rt::Semaphore> permits = std::make_shared<rt::Semaphore>(kMaxConcurrentUploads);
};

}  // namespace nuvra::media_upload
