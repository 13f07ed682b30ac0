#include "framework/unavailable.h"
#include "gateway/commands.h"

namespace nuvra::gateway {

void configure_api_origins(fw::CommandCall& call) { fw::reject_unavailable(call); }
void configure_client_context(fw::CommandCall& call) { fw::reject_unavailable(call); }

}  // namespace nuvra::gateway
