#include "framework/app.h"
#include "native_media/commands.h"
#include "native_media/eviction.h"
#include "native_media/service.h"

namespace nuvra::native_media {

namespace {

// The reason the argument reader gives for a value it cannot read.
std::string settings_refusal(const fw::Json& value) {
  if (!value.is_object()) return "invalid type: " + fw::describe_json_value(value) + ", expected struct Settings";
  for (const auto& [k, v] : value.items()) {
    if (k == "proxiesEnabled" && !v.is_boolean()) {
      return "invalid type: " + fw::describe_json_value(v) + ", expected a boolean";
    }
    if (k == "maxCacheBytes" && !v.is_number_unsigned()) {
      if (v.is_number_integer() && v.get<std::int64_t>() < 0) {
        return "invalid value: " + fw::describe_json_value(v) + ", expected u64";
      }
      return "invalid type: " + fw::describe_json_value(v) + ", expected u64";
    }
  }
  return "invalid settings";
}

}  // namespace

void native_media_settings_set(fw::CommandCall& call) {
  const fw::Json& arg = call.json("settings");
  auto parsed = parse_settings_json(arg);
  if (!parsed) {
    call.reject_text(fw::invalid_args_text(call.name(), "settings", settings_refusal(arg)));
    return;
  }
  auto service = native_media_state(call.app());
  if (!service) return call.reject(service.error());
  auto stored = store_native_media_settings(**service, *parsed);
  if (!stored) return call.reject(stored.error());
  start_cache_maintenance(*service);
  call.resolve(serialize_media_settings(*stored));
}

}  // namespace nuvra::native_media
