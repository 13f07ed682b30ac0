// The upload registry's tables, each behind its own lock.
#pragma once

#include <deque>
#include <map>
#include <string>

#include "media_upload/state.h"

namespace nuvra::media_upload {

struct UploadRegistry {
  rt::Guarded<std::map<std::string, rt::CancelToken>> running;
  rt::Guarded<std::map<std::string, std::shared_ptr<void>>> bearer_waiters;
  rt::Guarded<std::deque<std::string>> early_cancels;
};

}  // namespace nuvra::media_upload
