/*
 * Signals an export to stop by finding its entry under the table's lock and sending on its cancel
 * channel; it does not wait for the job to end.
 */
#include "render/commands.h"
#include "render/job_lookup.h"

namespace nuvra::render {

namespace {

constexpr const char* kAlreadyStopped = "The export has already stopped";

}  // namespace

void render_cancel(fw::CommandCall& call) {
  auto state = jobs_of(call);
  if (!state) return call.reject_text(std::string(kJobsBusy));
  auto jobs = state->jobs.lock();
  if (!jobs) return call.reject_text(std::string(kJobsBusy));
  auto it = (*jobs)->find(call.text("id"));
  if (it == (*jobs)->end()) return call.reject_text(kJobNotFound);
  // A false send() is reported to the caller, as the signal changed nothing.
  if (!it->second.cancel.send()) return call.reject_text(kAlreadyStopped);
  call.resolve(nullptr);
}

}  // namespace nuvra::render
