#include "framework/unavailable.h"
#include "render/commands.h"

namespace nuvra::render {

void render_capabilities(fw::CommandCall& call) { fw::reject_unavailable(call); }

}  // namespace nuvra::render
