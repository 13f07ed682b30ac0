// The export commands, as the dispatcher's table calls them.
#pragma once

#include <optional>
#include <string>

#include "framework/command_args.h"
#include "runtime/task.h"

namespace nuvra::render {

rt::Task<void> render_start(fw::CommandCall& call);
// render_start's "options" argument: the reason it cannot be read as export
// options, refused by the bridge before any other check.
std::optional<std::string> export_options_refusal(const fw::Json& options);
void render_status(fw::CommandCall& call);
void render_cancel(fw::CommandCall& call);
void render_output_action(fw::CommandCall& call);
void render_provide_bearer(fw::CommandCall& call);
void render_runtime_status(fw::CommandCall& call);
rt::Task<void> render_capabilities(fw::CommandCall& call);

}  // namespace nuvra::render
