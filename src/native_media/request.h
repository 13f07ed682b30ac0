// native_media_request's pieces: the media URL check shared with the display
// copies, and the planning of one request against the entry table.
#pragma once

#ifndef NUVRA_BUILDING_NATIVE_MEDIA
#error "native_media/request.h is private to nuvra_native_media"
#endif

#include <memory>
#include <string>
#include <string_view>

#include "base/url/url.h"
#include "framework/command_error.h"
#include "runtime/expected.h"

namespace nuvra::fw {
class App;
}

namespace nuvra::native_media {

class MediaService;
struct MediaEntry;

// The media URL policy of the current ApiOrigins applied to `text`; an
// unreadable ApiOrigins is io with its message.
Expected<url::Url, fw::CommandError> check_media_url(fw::App& app, std::string_view text);

// Finds or rebuilds the entry, records the URL and the proxy wish, and
// starts the key's scheduler task when a step is due and none runs. Answers
// the entry's public copy. When a task starts, its "queued" update is
// emitted before the task can emit anything.
MediaEntry request_media(const std::shared_ptr<MediaService>& service, const url::Url& parsed,
                         const std::string& url_text, bool proxy);

}  // namespace nuvra::native_media
