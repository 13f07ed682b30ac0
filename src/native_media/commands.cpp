#include "framework/unavailable.h"
#include "native_media/commands.h"
#include "runtime/runtime.h"

namespace nuvra::native_media {

void native_media_request(fw::CommandCall& call) { fw::reject_unavailable(call); }
void native_media_peaks(fw::CommandCall& call) { fw::reject_unavailable(call); }
void native_media_image(fw::CommandCall& call) { fw::reject_unavailable(call); }
void native_media_clear(fw::CommandCall& call) { fw::reject_unavailable(call); }
void native_media_cancel(fw::CommandCall& call) { fw::reject_unavailable(call); }
void native_media_overview(fw::CommandCall& call) { fw::reject_unavailable(call); }
void native_media_settings_set(fw::CommandCall& call) { fw::reject_unavailable(call); }

// Without the media service every request is the service-unavailable answer:
// 404, no headers, no body.
void spawn_media_scheme_handler(const std::shared_ptr<fw::App>& app, platform::UriRequest req,
                                platform::UriResponder respond) {
  rt::Runtime::instance().spawn([respond = std::move(respond)] { respond(platform::UriResponse{404, {}, {}}); });
}

}  // namespace nuvra::native_media
