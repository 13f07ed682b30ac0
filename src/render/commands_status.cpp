// render_status: synchronous, on the calling thread; it only reads the job's record.
#include "render/commands.h"
#include "render/job_lookup.h"

namespace nuvra::render {

void render_status(fw::CommandCall& call) {
  auto job = job_record(call);
  if (!job) return call.reject_text(job.error());
  call.resolve(serialize_render_status(*job));
}

}  // namespace nuvra::render
