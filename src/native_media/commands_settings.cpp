/*
 * Parses, stores and applies new media settings, in that order: cache maintenance starts only
 * after the store succeeded, and the answer is what the store returned.
 */
#include "framework/app.h"
#include "native_media/commands.h"
#include "native_media/eviction.h"
#include "native_media/service.h"

namespace nuvra::native_media {

void native_media_settings_set(fw::CommandCall& call) {
  auto parsed = parse_settings_json(call.json("settings"));
  // The bridge kept one value of a name given twice; the settings refuse the text.
  if (parsed) {
    if (const std::string* twice = call.invoke().repeated_name_in("settings")) {
      parsed = make_unexpected("duplicate field `" + *twice + "`");
    }
  }
  // Parse failures and repeated names meet here, so both are answered as invalid arguments before
  // the service is touched.
  if (!parsed) return call.reject_text(fw::invalid_args_text(call.name(), "settings", parsed.error()));
  auto service = native_media_state(call.app());
  if (!service) return call.reject(service.error());
  auto stored = store_native_media_settings(**service, *parsed);
  if (!stored) return call.reject(stored.error());
  start_cache_maintenance(*service);
  call.resolve(serialize_media_settings(*stored));
}

}  // namespace nuvra::native_media
