// RenderJobs: export jobs by job id.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "runtime/guarded.h"

namespace nuvra::render {

struct RenderJob;  // defined by the export jobs

struct RenderJobs {
  rt::Guarded<std::map<std::string, std::shared_ptr<RenderJob>>> jobs;
};

}  // namespace nuvra::render
