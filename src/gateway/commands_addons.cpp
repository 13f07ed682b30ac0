#include "framework/unavailable.h"
#include "gateway/commands.h"

namespace nuvra::gateway {

void detect_plugins(fw::CommandCall& call) { fw::reject_unavailable(call); }
void fetch_plugin_releases(fw::CommandCall& call) { fw::reject_unavailable(call); }
void fetch_skill_source(fw::CommandCall& call) { fw::reject_unavailable(call); }

}  // namespace nuvra::gateway
