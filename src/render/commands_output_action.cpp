// render_output_action: the finished export's file registered, opened or
// shown, off the calling thread.
#include <sys/stat.h>

#include "base/files/paths.h"
#include "framework/app.h"
#include "local_files/registry.h"
#include "render/commands.h"
#include "render/job_lookup.h"
#include "runtime/runtime.h"

namespace nuvra::render {

namespace {

constexpr const char* kNotFinished = "That export has not finished.";
constexpr const char* kFileGone = "The exported file is no longer there. It may have been moved or deleted.";
constexpr const char* kCouldNotOpen = "Could not open the exported file.";
constexpr const char* kCouldNotShow = "Could not show the exported file.";

// stat follows links, so a link to a regular file counts; a path that cannot be read counts as
// gone.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void render_output_action(fw::CommandCall& call) {
  const std::string action = call.text("action");
  auto job = job_record(call);
  if (!job) return call.reject_text(job.error());
  // Both tests come before the dereference below: a job in another phase, or one without a path,
  // has no file to act on.
  if (job->phase != kPhaseDone || !job->output_path) return call.reject_text(kNotFinished);
  const std::string path = *job->output_path;
  if (!is_regular_file(path)) return call.reject_text(kFileGone);
  // The record write and the opener run off the calling (main) thread.
  auto app = call.app_handle();
  // The responder moves out of the call here, so every refusal through the call has to come before
  // this. The shared_ptr keeps the closure copyable even if the responder is not.
  rt::Runtime::instance().spawn_blocking(
      [app, action, path, r = std::make_shared<fw::Responder>(std::move(call.responder()))] {
        auto& responder = *r;
        namespace fs = std::filesystem;
        // Done for all actions, before the action is looked at.
        local_files::remember_written_file(app->state(), fs::path(path));
        if (action == "register") {
          local_files::register_chosen_paths(app->state(), {path});
          return responder.resolve(files::display_path(fs::path(path)));
        }
        if (action == "open") {
          auto done = app->open_uri(files::file_uri(fs::path(path)));
          if (!done) return responder.reject_text(kCouldNotOpen);
          return responder.resolve(nullptr);
        }
        // Any action other than "register" and "open" ends up here and shows the file, under its
        // resolved path.
        auto canonical = files::canonical_path(fs::path(path));
        if (!canonical) return responder.reject_text(kCouldNotShow);
        if (auto done = app->reveal_path(canonical->native()); !done) return responder.reject_text(kCouldNotShow);
        responder.resolve(nullptr);
      });
}

}  // namespace nuvra::render
