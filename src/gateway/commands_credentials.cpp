#include "framework/unavailable.h"
#include "gateway/commands.h"

namespace nuvra::gateway {

void store_api_key(fw::CommandCall& call) { fw::reject_unavailable(call); }
void read_api_key(fw::CommandCall& call) { fw::reject_unavailable(call); }
void session_refresh_read(fw::CommandCall& call) { fw::reject_unavailable(call); }
void session_refresh_write(fw::CommandCall& call) { fw::reject_unavailable(call); }
void session_refresh_clear(fw::CommandCall& call) { fw::reject_unavailable(call); }

}  // namespace nuvra::gateway
