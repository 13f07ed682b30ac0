#include "framework/unavailable.h"
#include "gateway/commands.h"

namespace nuvra::gateway {

void fetch_bytes(fw::CommandCall& call) { fw::reject_unavailable(call); }
void download_url(fw::CommandCall& call) { fw::reject_unavailable(call); }
void open_external(fw::CommandCall& call) { fw::reject_unavailable(call); }
void device_label(fw::CommandCall& call) { fw::reject_unavailable(call); }

}  // namespace nuvra::gateway
