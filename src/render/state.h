// RenderJobs: export jobs by job id.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "render/job.h"
#include "runtime/guarded.h"

namespace nuvra::render {

struct RenderJobEntry {
  CancelSender cancel;
  SharedJob job;
  std::shared_ptr<BearerSlot> bearer;
};

using RenderJobMap = std::unordered_map<std::string, RenderJobEntry>;

struct RenderJobs {
  rt::Guarded<RenderJobMap> jobs;
};

inline constexpr std::string_view kJobsBusy = "Renderer jobs are busy";

// True when some job is active, its record cannot be read, or its thread
// (and so perhaps its worker) still runs.
bool any_render_job_active(RenderJobMap& jobs);
// Removes every entry whose record is readable and terminal.
void prune_finished_render_jobs(RenderJobMap& jobs);
// The sentence for a failed RenderJobs lock.
std::string jobs_busy_error();

}  // namespace nuvra::render
