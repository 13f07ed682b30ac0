// NativeMediaState: a slot in which the native media service is created on
// first use.
#pragma once

#include <memory>

#include "runtime/guarded.h"

namespace nuvra::native_media {

class MediaService;  // defined by the native media service

struct NativeMediaState {
  rt::Guarded<std::shared_ptr<MediaService>> slot;
};

}  // namespace nuvra::native_media
