// render_status, render_cancel, render_provide_bearer and render_output_action:
// synchronous, on the calling thread; they only read job records.
#include <sys/stat.h>

#include "framework/app.h"
#include "local_files/io/paths.h"
#include "local_files/registry.h"
#include "render/commands.h"
#include "render/state.h"
#include "runtime/runtime.h"
#include "runtime/secret.h"
#include "runtime/text.h"

namespace nuvra::render {

namespace {

constexpr const char* kNotFound = "That export job was not found";
constexpr const char* kStatusBusy = "Export status is busy";
constexpr const char* kNotFinished = "That export has not finished.";
constexpr const char* kFileGone = "The exported file is no longer there. It may have been moved or deleted.";
constexpr const char* kAlreadyStopped = "The export has already stopped";
constexpr const char* kCouldNotOpen = "Could not open the exported file.";
constexpr const char* kCouldNotShow = "Could not show the exported file.";

std::shared_ptr<RenderJobs> jobs_of(fw::CommandCall& call) { return call.app().state().get<RenderJobs>(); }

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void render_status(fw::CommandCall& call) {
  auto state = jobs_of(call);
  if (!state) return call.reject_text(std::string(kJobsBusy));
  std::optional<RenderJob> copy;
  {
    auto jobs = state->jobs.lock();
    if (!jobs) return call.reject_text(std::string(kJobsBusy));
    auto it = (*jobs)->find(call.text("id"));
    if (it == (*jobs)->end()) return call.reject_text(kNotFound);
    auto job = it->second.job->lock();
    if (!job) return call.reject_text(kStatusBusy);
    copy = **job;
  }
  call.resolve(serialize_render_status(*copy));
}

void render_cancel(fw::CommandCall& call) {
  auto state = jobs_of(call);
  if (!state) return call.reject_text(std::string(kJobsBusy));
  auto jobs = state->jobs.lock();
  if (!jobs) return call.reject_text(std::string(kJobsBusy));
  auto it = (*jobs)->find(call.text("id"));
  if (it == (*jobs)->end()) return call.reject_text(kNotFound);
  if (!it->second.cancel.send()) return call.reject_text(kAlreadyStopped);
  call.resolve(nullptr);
}

void render_provide_bearer(fw::CommandCall& call) {
  std::string bearer = call.text("bearer");
  // A bearer that is not stored leaves no copy behind; nor does one that
  // comes after the job's preparation (its slot refuses and overwrites it).
  const auto refuse = [&] {
    rt::wipe_secret(bearer);
    call.resolve(false);
  };
  if (rt::is_blank(bearer)) return refuse();
  auto state = jobs_of(call);
  if (!state) return refuse();
  auto jobs = state->jobs.lock();
  if (!jobs) return refuse();
  auto it = (*jobs)->find(call.text("id"));
  if (it == (*jobs)->end() || !it->second.bearer) return refuse();
  call.resolve(it->second.bearer->replace(std::move(bearer)));
}

void render_output_action(fw::CommandCall& call) {
  const std::string action = call.text("action");
  auto state = jobs_of(call);
  if (!state) return call.reject_text(std::string(kJobsBusy));
  std::string path;
  {
    auto jobs = state->jobs.lock();
    if (!jobs) return call.reject_text(std::string(kJobsBusy));
    auto it = (*jobs)->find(call.text("id"));
    if (it == (*jobs)->end()) return call.reject_text(kNotFound);
    auto job = it->second.job->lock();
    if (!job) return call.reject_text(kStatusBusy);
    if ((*job)->phase != kPhaseDone || !(*job)->output_path) return call.reject_text(kNotFinished);
    path = *(*job)->output_path;
    if (!is_regular_file(path)) return call.reject_text(kFileGone);
  }
  // The record write and the opener run off the calling (main) thread.
  auto app = call.app_handle();
  rt::Runtime::instance().spawn_blocking(
      [app, action, path, r = std::make_shared<fw::Responder>(std::move(call.responder()))] {
        auto& responder = *r;
        namespace fs = std::filesystem;
        local_files::remember_written_file(app->state(), fs::path(path));
        if (action == "register") {
          local_files::register_chosen_paths(app->state(), {path});
          return responder.resolve(local_files::display_path(fs::path(path)));
        }
        if (action == "open") {
          auto done = app->open_uri(local_files::file_uri(fs::path(path)));
          if (!done) return responder.reject_text(kCouldNotOpen);
          return responder.resolve(nullptr);
        }
        auto canonical = local_files::canonical_path(fs::path(path));
        if (!canonical) return responder.reject_text(kCouldNotShow);
        if (auto done = app->reveal_path(canonical->native()); !done) return responder.reject_text(kCouldNotShow);
        responder.resolve(nullptr);
      });
}

}  // namespace nuvra::render
