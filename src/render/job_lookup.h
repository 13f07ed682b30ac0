// The export jobs as the job commands find them: by the call's "id".
#pragma once

#ifndef NUVRA_BUILDING_RENDER
#error "render/job_lookup.h is private to nuvra_render"
#endif

#include <memory>
#include <string>

#include "framework/command_args.h"
#include "render/state.h"
#include "runtime/expected.h"

namespace nuvra::render {

inline constexpr const char* kJobNotFound = "That export job was not found";

std::shared_ptr<RenderJobs> jobs_of(fw::CommandCall& call);

// A copy of the record of the job the call's "id" names, taken under the
// jobs' lock and then the job's own; otherwise the sentence: kJobsBusy,
// kJobNotFound or "Export status is busy".
Expected<RenderJob, std::string> job_record(fw::CommandCall& call);

}  // namespace nuvra::render
