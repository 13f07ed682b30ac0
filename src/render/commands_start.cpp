// render_start: checks an export request, asks for a new destination in the
// save panel, registers the job and hands it to a thread of its own.
#include <sys/stat.h>

#include <filesystem>

#include "framework/app.h"
#include "framework/json_text.h"
#include "gateway/api/api_origins.h"
#include "local_files/dialogs.h"
#include "platform/dialog.h"
#include "render/commands.h"
#include "render/export_options.h"
#include "render/job_thread.h"
#include "render/start.h"
#include "render/state.h"
#include "render_runtime/runtime_resources.h"

namespace nuvra::render {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCacheUnavailable = "Local export cache is unavailable";

// The save panel with the one "Video" filter; the chosen entry, or nullopt
// when dismissed.
rt::Task<std::optional<std::string>> ask_export_destination(const fw::CommandCall& call, std::string proposed,
                                                            std::string ext) {
  platform::DialogRequest req;
  req.kind = platform::DialogRequest::Kind::Save;
  req.proposed_name = std::move(proposed);
  req.filters.push_back({"Video", {std::move(ext)}});
  auto a = co_await call.show_dialog(req);
  // A dismissed panel and an empty selection look the same to the caller, which answers null and
  // not an error.
  if (!a || a->empty()) co_return std::nullopt;
  co_return a->front();
}

// "render-assets" in the cache folder, created and resolved.
Expected<fs::path, std::string> export_cache_folder(fw::App& app) {
  auto cache = app.app_cache_dir();
  if (!cache) return make_unexpected(std::string(kCacheUnavailable));
  std::error_code ec;
  fs::path dir = *cache / "render-assets";
  fs::create_directories(dir, ec);
  if (ec) return make_unexpected(std::string(kCacheUnavailable));
  // canonical fails on a path that does not exist, so the folder has to be created first.
  // create_directories reports no error for a folder that is already there.
  auto canonical = fs::canonical(dir, ec);
  if (ec) return make_unexpected(std::string(kCacheUnavailable));
  return canonical;
}

}  // namespace

// Uses the parser render_start uses, so both agree on what can be read. Ranges and the fit with
// the encoder are left to validate_export_options.
std::optional<std::string> export_options_refusal(const fw::Json& options) {
  auto parsed = parse_export_options(options);
  if (!parsed) return parsed.error();
  return std::nullopt;
}

// Goes from checks that need no user, to the save panel, to the job table. The only suspension is
// the panel, and the table's lock is taken after it, so the coroutine never waits for the user
// while holding the lock. Nothing is registered until every refusal is behind it.
rt::Task<void> render_start(fw::CommandCall& call) {
  auto& app = call.app();
  auto origins_state = app.state().get<gateway::api::ApiOrigins>();
  if (!origins_state) co_return call.reject_text("API origins are busy");
  // One snapshot serves both the check of apiBase and the job itself, so the export runs with the
  // same origins its backend was checked against.
  auto origins = gateway::api::snapshot_api_origins(*origins_state);
  if (!origins) co_return call.reject_text(origins.error());

  const std::string api_base = call.text("apiBase");
  if (auto bad = check_export_backend(*origins, api_base)) co_return call.reject_text(*bad);
  std::string api_key = call.text("apiKey");
  if (api_key.empty()) co_return call.reject_text("Sign in before exporting a video.");

  auto runtime = render_runtime::render_runtime_resources(app);
  if (!runtime) co_return call.reject_text(runtime.error());

  const std::string encoder = call.text("encoder");
  auto profile = encoder_profile(encoder);
  if (!profile) co_return call.reject_text(profile.error());

  fw::Json snapshot = call.json("snapshot");
  // Measured as compact JSON, so the limit does not depend on how the request was spaced.
  if (fw::compact_json_size(snapshot) > kMaxSnapshotBytes) {
    co_return call.reject_text("The timeline is too large to export.");
  }
  auto duration = snapshot_duration(snapshot);
  if (!duration) co_return call.reject_text(duration.error());
  const std::uint64_t source_fps = json_u64_field(snapshot, "fps");

  // export_options_refusal has refused what cannot be read, before any check here.
  const auto parsed = parse_export_options(call.json("options")).value_or(std::nullopt);
  // The source rate and the duration are needed to bound the number of output frames. Doing this
  // before the panel spares the user choosing a file for an export that would be refused.
  auto options = validate_export_options(encoder, parsed, source_fps, *duration);
  if (!options) co_return call.reject_text(options.error());

  const std::string ext(profile->extension);
  auto chosen = co_await ask_export_destination(call, propose_export_file_name(call.text("fileName"), ext), ext);
  if (!chosen) co_return call.resolve(nullptr);
  auto target = local_files::local_path_of(*chosen);
  if (!target) co_return call.reject_text("Could not use that export destination");
  // The chosen extension is lowercased before the comparison, so "Clip.MP4" is accepted for "mp4";
  // a name without an extension is refused.
  auto chosen_ext = lowercase_extension(*target);
  if (!chosen_ext || *chosen_ext != ext) co_return call.reject_text("Choose a ." + ext + " file for this encoder.");
  // A dangling link counts as taken: the renderer must not write through it.
  if (target->empty() || !target->is_absolute() || destination_taken(*target)) {
    co_return call.reject_text("Choose a new export filename; existing files are preserved.");
  }

  auto state = app.state().get<RenderJobs>();
  if (!state) co_return call.reject_text(jobs_busy_error());
  // Held to the end of the function. The search for an active job and the insertion below happen
  // under the same lock, so two requests whose panels were open together cannot both start an
  // export.
  auto jobs = state->jobs.lock();
  if (!jobs) co_return call.reject_text(jobs_busy_error());
  if (any_render_job_active(**jobs)) {
    co_return call.reject_text("Another export is running. Cancel it or wait for it to finish.");
  }
  // Pruning comes before the insertion, so the new job is not among the candidates.
  if ((*jobs)->size() >= kPruneAtJobs) prune_finished_render_jobs(**jobs);

  auto id = new_render_job_id(std::chrono::system_clock::now());
  if (!id) co_return call.reject_text("Renderer clock is unavailable");
  auto record = RenderJob::fresh(*id, *duration, encoder, output_frame_count(*duration, *options, source_fps));
  // A copy for the reply, since the record itself moves into the shared job below.
  auto answer = record;

  // Resolved before the job enters the table, so a failure here leaves no entry that would never
  // run.
  auto cache = export_cache_folder(app);
  if (!cache) co_return call.reject_text(cache.error());

  auto [sender, receiver] = cancel_channel();
  // The table's entry and the export's context share this record and the bearer slot: what the job
  // writes is what a later status call finds, and a bearer provided through the table reaches the
  // running job.
  auto job = std::make_shared<rt::Guarded<RenderJob>>(std::move(record));
  auto bearer = std::make_shared<BearerSlot>(std::move(api_key));
  (*jobs)->insert_or_assign(*id, RenderJobEntry{std::move(sender), job, bearer});

  ExportContext ctx;
  ctx.job_id = *id;
  ctx.job = job;
  ctx.cancel = std::move(receiver);
  ctx.bearer = bearer;
  ctx.snapshot = std::move(snapshot);
  ctx.api_base = api_base;
  ctx.origins = std::move(*origins);
  // Only the path is composed here; each job gets a folder named by its id.
  ctx.media_folder = *cache / *id;
  ctx.app = call.app_handle();
  ctx.output_path = target->string();
  ctx.runtime = std::move(*runtime);
  ctx.encoder = encoder;
  ctx.options = std::move(*options);
  // Called with the table still locked. On success the reply is the record as it was first made,
  // not what the job may have written since.
  if (!start_render_job(std::move(ctx))) {
    // The job failed at once; answer its record as it now stands.
    if (auto g = job->lock()) answer = **g;
  }
  call.resolve(serialize_render_status(answer));
}

}  // namespace nuvra::render
