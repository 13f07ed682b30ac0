// NativeMediaState: a slot in which the native media service is created on
// first use, and what the program's end does with it.
#pragma once

#include <memory>

#include "runtime/guarded.h"

namespace nuvra::native_media {

class MediaService;  // defined by the native media service

struct NativeMediaState {
  rt::Guarded<std::shared_ptr<MediaService>> slot;
};

// The program's end, once its tools are gone (rt::end_child_processes):
// the temporary files of the media cache go (a proxy encode's part file,
// an analysis pass's), so no run leaves a partial result behind.
void end_native_media(NativeMediaState& state);

}  // namespace nuvra::native_media
