/*
 * Finds the job named by a command's "id" and copies its record out. The two locks nest, the map's
 * first and then the job's, and both are held until the copy is made.
 */
#include "render/job_lookup.h"

#include "framework/app.h"

namespace nuvra::render {

namespace {

constexpr const char* kStatusBusy = "Export status is busy";

}  // namespace

std::shared_ptr<RenderJobs> jobs_of(fw::CommandCall& call) { return call.app().state().get<RenderJobs>(); }

Expected<RenderJob, std::string> job_record(fw::CommandCall& call) {
  auto state = jobs_of(call);
  if (!state) return make_unexpected(std::string(kJobsBusy));
  auto jobs = state->jobs.lock();
  if (!jobs) return make_unexpected(std::string(kJobsBusy));
  auto it = (*jobs)->find(call.text("id"));
  if (it == (*jobs)->end()) return make_unexpected(std::string(kJobNotFound));
  // A failed lock here concerns this one job, so its sentence differs from the one for the whole
  // registry.
  auto job = it->second.job->lock();
  if (!job) return make_unexpected(std::string(kStatusBusy));
  return **job;
}

}  // namespace nuvra::render
