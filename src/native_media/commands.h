// The native media commands and the "nuvra-media" scheme handler.
#pragma once

#include <memory>

#include "framework/app.h"
#include "framework/command_args.h"
#include "platform/uri_scheme.h"
#include "runtime/task.h"

namespace nuvra::native_media {

rt::Task<void> media_cache_get(fw::CommandCall& call);
void native_media_request(fw::CommandCall& call);
rt::Task<void> native_media_peaks(fw::CommandCall& call);
rt::Task<void> native_media_image(fw::CommandCall& call);
rt::Task<void> native_media_clear(fw::CommandCall& call);
void native_media_cancel(fw::CommandCall& call);
void native_media_overview(fw::CommandCall& call);
void native_media_settings_set(fw::CommandCall& call);

inline constexpr const char* kMediaScheme = "nuvra-media";

// The scheme's asynchronous handler: starts one task per request and returns.
void spawn_media_scheme_handler(const std::shared_ptr<fw::App>& app, platform::UriRequest req,
                                platform::UriResponder respond);

}  // namespace nuvra::native_media
