// The thread of one export: library media first, then the renderer worker,
// then "render-finished" to every window, whatever the outcome.
#pragma once

#ifndef NUVRA_BUILDING_RENDER
#error "render/job_thread.h is private to nuvra_render"
#endif

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "framework/json.h"
#include "gateway/api/state.h"
#include "render/export_options.h"
#include "render/job.h"

namespace nuvra::fw {
class App;
}

namespace nuvra::render {

struct ExportContext {
  std::string job_id;
  SharedJob job;
  CancelReceiver cancel;
  std::shared_ptr<BearerSlot> bearer;
  fw::Json snapshot;
  std::string api_base;
  gateway::api::ApiOriginsRecord origins;
  std::filesystem::path media_folder;  // not created yet
  std::shared_ptr<fw::App> app;        // null in tests: no event
  std::string output_path;
  std::filesystem::path runtime;
  std::string encoder;
  std::optional<ExportOptions> options;
};

// The thread's body.
void run_render_job(ExportContext ctx);

// Starts the export's own thread and lets it go. When the system refuses a
// thread, the job fails at once (its bearer dropped) and this answers false.
bool start_render_job(ExportContext ctx);

// Closes the bearer slot: the text is overwritten and a later one refused;
// false when its lock failed.
bool forget_bearer(BearerSlot& slot);

}  // namespace nuvra::render
