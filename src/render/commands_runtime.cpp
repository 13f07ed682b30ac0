#include "render/commands.h"
#include "render_runtime/runtime_resources.h"

namespace nuvra::render {

// Never fails: the runtime's state is the answer.
void render_runtime_status(fw::CommandCall& call) {
  auto runtime = render_runtime::render_runtime_resources(call.app());
  fw::Json out = fw::Json::object();
  out["available"] = runtime.has_value();
  out["error"] = runtime ? fw::Json(nullptr) : fw::Json(runtime.error());
  call.resolve(std::move(out));
}

}  // namespace nuvra::render
