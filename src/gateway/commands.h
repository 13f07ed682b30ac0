// The gateway's commands, as the dispatcher's table calls them.
#pragma once

#include "framework/command_args.h"
#include "runtime/task.h"

namespace nuvra::gateway {

// API proxy
rt::Task<void> api_request(fw::CommandCall& call);
// Always sends POST and rejects with plain text, while the next two reject with a CommandError.
// Like the other tasks here, it uses the call after suspending, so the call must outlive the task.
rt::Task<void> api_stream(fw::CommandCall& call);
// GET unless the call names a method; without a streamId it runs under a generated id.
rt::Task<void> api_event_stream(fw::CommandCall& call);
rt::Task<void> api_text_stream(fw::CommandCall& call);
// Resolves with null even when there is no table of streams to cancel in.
void cancel_api_stream(fw::CommandCall& call);
// origins, fetches, links, device
void configure_api_origins(fw::CommandCall& call);
void configure_client_context(fw::CommandCall& call);
rt::Task<void> fetch_bytes(fw::CommandCall& call);
rt::Task<void> download_url(fw::CommandCall& call);
rt::Task<void> save_url_to_dir(fw::CommandCall& call);
void open_external(fw::CommandCall& call);
void device_label(fw::CommandCall& call);
// credentials
rt::Task<void> store_api_key(fw::CommandCall& call);
rt::Task<void> read_api_key(fw::CommandCall& call);
rt::Task<void> session_refresh_read(fw::CommandCall& call);
rt::Task<void> session_refresh_write(fw::CommandCall& call);
rt::Task<void> session_refresh_clear(fw::CommandCall& call);
// add-ons and skills
void detect_plugins(fw::CommandCall& call);
rt::Task<void> fetch_plugin_releases(fw::CommandCall& call);
rt::Task<void> fetch_skill_source(fw::CommandCall& call);

}  // namespace nuvra::gateway
