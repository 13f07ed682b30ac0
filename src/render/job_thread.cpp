/*
 * Runs one export on a detached thread: it prepares the library media, closes the bearer slot,
 * then hands the snapshot and the media to the render worker. The outcome reaches the rest of the
 * program through the shared job. A cancel request is looked for during preparation and once more
 * before the worker starts.
 */
#include "render/job_thread.h"

#include <system_error>
#include <thread>

#include "framework/app.h"
#include "render/render_assets.h"
#include "render/worker.h"
#include "render/worker_events.h"

namespace nuvra::render {

bool forget_bearer(BearerSlot& slot) { return slot.close(); }

namespace {

void run_job(ExportContext& ctx) {
  PrepareInputs in;
  in.snapshot = &ctx.snapshot;
  in.api_base = ctx.api_base;
  in.media_folder = ctx.media_folder;
  in.origins = ctx.origins;
  auto bearer = ctx.bearer;
  // The closure holds its own reference to the slot. A missing slot reads as empty text; only a
  // failed lock becomes an error.
  in.read_bearer = [bearer]() -> Expected<std::string, std::string> {
    auto text = bearer ? bearer->read() : std::optional<std::string>(std::string());
    if (!text) return make_unexpected(std::string("Export credentials are busy"));
    return std::move(*text);
  };
  CancelReceiver* cancel = &ctx.cancel;
  in.take_cancel = [cancel] { return cancel->try_take(); };

  PrepareOutcome outcome = prepare_render_assets(in);
  in = PrepareInputs{};
  // The worker never receives the bearer, and it is not kept past preparation.
  if (ctx.bearer) forget_bearer(*ctx.bearer);
  ctx.bearer.reset();

  if (auto* failed = std::get_if<std::string>(&outcome)) {
    if (*failed == kPreparationCancelled) apply_worker_event(*ctx.job, CancelledEvent{}, ctx.output_path);
    else fail_render_job(*ctx.job, *failed);
  } else if (ctx.cancel.try_take()) {
    // Catches a request that came after the preparation's watch had stopped, or when there was no
    // media to prepare.
    apply_worker_event(*ctx.job, CancelledEvent{}, ctx.output_path);
  } else {
    // Null when there was nothing to prepare; the worker then runs without assets.
    auto* prepared = std::get_if<PreparedRenderAssets>(&outcome);
    WorkerRun run;
    run.runtime = ctx.runtime;
    run.input_props = &ctx.snapshot;
    run.encoder = ctx.encoder;
    run.options = ctx.options;
    run.output_path = ctx.output_path;
    run.job = ctx.job;
    run.cancel = &ctx.cancel;
    run.assets = prepared;
    run_render_worker(run);
  }
  // Releasing the prepared media removes the job's folder.
  outcome = NothingToPrepare{};
}

}  // namespace

void run_render_job(ExportContext ctx) {
  // Nothing may leave the export's own thread: that would end the program.
  try {
    run_job(ctx);
  } catch (...) {
    if (ctx.bearer) forget_bearer(*ctx.bearer);
    fail_render_job(*ctx.job, "The local renderer could not start.");
  }
  ctx.snapshot = nullptr;
  // A final job still counts as active while this receiver is open, so it is closed before the
  // event: a window that reacts by starting another export must not be turned away.
  ctx.cancel.close();
  if (ctx.app) ctx.app->emit("render-finished", fw::Json(ctx.job_id));
}

bool start_render_job(ExportContext ctx) {
  // The context is shared so that the handler below can still reach the job and the bearer when
  // the thread constructor throws.
  auto shared = std::make_shared<ExportContext>(std::move(ctx));
  try {
    std::thread([shared] { run_render_job(std::move(*shared)); }).detach();
    return true;
  } catch (const std::system_error&) {
    if (shared->bearer) forget_bearer(*shared->bearer);
    fail_render_job(*shared->job, "The local renderer could not start.");
    return false;
  }
}

}  // namespace nuvra::render
