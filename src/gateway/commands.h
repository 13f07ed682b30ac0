// The gateway's commands, as the dispatcher's table calls them.
#pragma once

#include "framework/command_args.h"

namespace nuvra::gateway {

// API proxy
void api_request(fw::CommandCall& call);
void api_stream(fw::CommandCall& call);
void api_event_stream(fw::CommandCall& call);
void api_text_stream(fw::CommandCall& call);
void cancel_api_stream(fw::CommandCall& call);
// origins, fetches, links, device
void configure_api_origins(fw::CommandCall& call);
void configure_client_context(fw::CommandCall& call);
void fetch_bytes(fw::CommandCall& call);
void download_url(fw::CommandCall& call);
void open_external(fw::CommandCall& call);
void device_label(fw::CommandCall& call);
// credentials
void store_api_key(fw::CommandCall& call);
void read_api_key(fw::CommandCall& call);
void session_refresh_read(fw::CommandCall& call);
void session_refresh_write(fw::CommandCall& call);
void session_refresh_clear(fw::CommandCall& call);
// add-ons and skills
void detect_plugins(fw::CommandCall& call);
void fetch_plugin_releases(fw::CommandCall& call);
void fetch_skill_source(fw::CommandCall& call);

}  // namespace nuvra::gateway
