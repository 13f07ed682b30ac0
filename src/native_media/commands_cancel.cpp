/*
 * Asks media work to stop, for one URL's entry or for all entries when no URL is given, and
 * answers null without waiting for it.
 */
#include "framework/app.h"
#include "native_media/commands.h"
#include "native_media/service.h"

namespace nuvra::native_media {

void native_media_cancel(fw::CommandCall& call) {
  auto service = native_media_state(call.app());
  if (!service) return call.reject(service.error());
  std::optional<std::string> key;
  if (auto u = call.opt_text("url")) {
    auto parsed = url::parse(*u);
    if (!parsed) return call.reject(fw::CommandError::make("invalid_url", "not a valid URL"));
    key = media_cache_key(*parsed);
  }
  // An unknown key matches nothing, and the call still resolves.
  if (auto g = (*service)->entries.lock()) {
    for (auto& [k, e] : **g) {
      if (key && k != *key) continue;
      e.proxy_wanted = false;
      e.cancel->store(true);
    }
  }
  call.resolve(nullptr);
}

}  // namespace nuvra::native_media
