/*
 * Answers with the media entry for a url. The url is checked before the service is asked for, so a
 * refused one never reaches it, and either failure rejects the call with its own error.
 */
#include "framework/app.h"
#include "native_media/commands.h"
#include "native_media/entries.h"
#include "native_media/request.h"
#include "native_media/service.h"

namespace nuvra::native_media {

void native_media_request(fw::CommandCall& call) {
  const std::string url_text = call.text("url");
  auto parsed = check_media_url(call.app(), url_text);
  if (!parsed) return call.reject(parsed.error());
  auto service = native_media_state(call.app());
  if (!service) return call.reject(service.error());
  call.resolve(serialize_media_entry(request_media(*service, *parsed, url_text, call.flag("proxy"))));
}

}  // namespace nuvra::native_media
