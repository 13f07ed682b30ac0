#include "framework/unavailable.h"
#include "gateway/commands.h"

namespace nuvra::gateway {

void api_request(fw::CommandCall& call) { fw::reject_unavailable(call); }
void api_stream(fw::CommandCall& call) { fw::reject_unavailable(call); }
void api_event_stream(fw::CommandCall& call) { fw::reject_unavailable(call); }
void api_text_stream(fw::CommandCall& call) { fw::reject_unavailable(call); }
void cancel_api_stream(fw::CommandCall& call) { fw::reject_unavailable(call); }

}  // namespace nuvra::gateway
