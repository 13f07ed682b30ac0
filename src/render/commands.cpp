/*
 * Answers the capabilities command through the framework's reject_unavailable, probing nothing.
 */
#include "render/commands.h"

#include "framework/unavailable.h"

namespace nuvra::render {

void render_capabilities(fw::CommandCall& call) { fw::reject_unavailable(call); }

}  // namespace nuvra::render
