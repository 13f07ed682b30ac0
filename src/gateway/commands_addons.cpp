// Add-on detection (a synchronous command: a handful of small files) and the
// two text fetches of the integrations section.
#include "framework/unavailable.h"
#include "gateway/addons_detect.h"
#include "gateway/commands.h"

namespace nuvra::gateway {

void detect_plugins(fw::CommandCall& call) {
  call.resolve(detected_plugins_json(gateway::detect_plugins(platform_addon_folders())));
}

void fetch_plugin_releases(fw::CommandCall& call) { fw::reject_unavailable(call); }
void fetch_skill_source(fw::CommandCall& call) { fw::reject_unavailable(call); }

}  // namespace nuvra::gateway
