// Add-on detection (a synchronous command: a handful of small files) and the
// two text fetches of the integrations section (tasks, CommandError).
#include "gateway/addons/addons_detect.h"
#include "gateway/addons/addons_fetch.h"
#include "gateway/commands.h"

namespace nuvra::gateway {

namespace {

void answer(fw::CommandCall& call, Expected<std::string, fw::CommandError>&& text) {
  if (text) call.resolve(fw::Json(std::move(*text)));
  else call.reject(text.error());
}

}  // namespace

void detect_plugins(fw::CommandCall& call) {
  call.resolve(detected_plugins_json(addons::detect_plugins(addons::platform_addon_folders())));
}

rt::Task<void> fetch_plugin_releases(fw::CommandCall& call) {
  answer(call, co_await addons::fetch_plugin_releases(call.text("origin")));
}

rt::Task<void> fetch_skill_source(fw::CommandCall& call) {
  answer(call, co_await addons::fetch_skill_source(call.text("url")));
}

}  // namespace nuvra::gateway
