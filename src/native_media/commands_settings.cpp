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
  const Settings next = clamp_settings(*parsed);
  if (auto w = write_settings_file((*service)->config_path, next); !w) {
    return call.reject(fw::CommandError::make("io", "settings could not be saved: " + w.error()));
  }
  bool turned_off = false;
  {
    auto g = (*service)->settings.lock();
    if (!g) return call.reject(fw::CommandError::make("io", "settings unavailable"));
    turned_off = (*g)->proxiesEnabled && !next.proxiesEnabled;
    **g = next;
  }
  if (turned_off) {
    if (auto g = (*service)->entries.lock()) {
      for (auto& [key, e] : **g) {
        e.proxy_wanted = false;
        if (e.proxy.is(MediaWorkState::Kind::Queued) || e.proxy.is(MediaWorkState::Kind::Running)) {
          e.cancel->store(true);
        }
      }
    }
  }
  start_cache_maintenance(*service);
  call.resolve(serialize_media_settings(next));
}

}  // namespace nuvra::native_media
