/*
 * Keeps what other threads need of an export job: its status record, a way to cancel it and the
 * credential it uses. Both channel ends share one state in which cancel requests are a plain count
 * guarded by its mutex; closing the receiving end makes later sends fail and tells
 * any_render_job_active that the thread has let go. The walks over the registry lock single
 * records but not the map, so the caller must keep the map from changing meanwhile.
 */
#include "render/job.h"

#include "render/state.h"
#include "runtime/secret.h"

namespace nuvra::render {

bool is_terminal_phase(std::string_view p) { return p == kPhaseCancelled || p == kPhaseDone || p == kPhaseError; }

bool is_working_phase(std::string_view p) {
  return p == kPhasePreparing || p == kPhaseRendering || p == kPhaseEncoding || p == kPhaseValidating;
}

RenderJob RenderJob::fresh(std::string id, std::uint64_t total_frames, std::string encoder,
                           std::optional<std::uint64_t> output_frames) {
  RenderJob j;
  j.id = std::move(id);
  j.total_frames = total_frames;
  j.encoder = std::move(encoder);
  j.output_frames = output_frames.value_or(total_frames);
  return j;
}

fw::Json serialize_render_status(const RenderJob& j) {
  return fw::Json{{"id", j.id},
                  {"phase", j.phase},
                  {"progress", j.progress},
                  {"renderedFrames", j.rendered_frames},
                  {"encodedFrames", j.encoded_frames},
                  {"totalFrames", j.total_frames},
                  {"encoder", j.encoder},
                  {"outputPath", fw::or_null(j.output_path)},
                  {"size", fw::or_null(j.size)},
                  {"width", fw::or_null(j.width)},
                  {"height", fw::or_null(j.height)},
                  {"fps", fw::or_null(j.fps)},
                  {"error", fw::or_null(j.error)}};
}

bool CancelSender::send() const {
  if (!s_) return false;
  std::lock_guard lk(s_->mu);
  if (s_->receiver_gone) return false;
  ++s_->pending;
  s_->cv.notify_all();
  return true;
}

bool CancelSender::receiver_open() const {
  if (!s_) return false;
  std::lock_guard lk(s_->mu);
  return !s_->receiver_gone;
}

CancelReceiver& CancelReceiver::operator=(CancelReceiver&& o) noexcept {
  if (this != &o) {
    // Closes the channel held so far, so that its senders get false instead of queueing for a
    // receiver that is gone.
    close();
    s_ = std::move(o.s_);
  }
  return *this;
}

bool CancelReceiver::try_take() {
  if (!s_) return false;
  std::lock_guard lk(s_->mu);
  if (s_->pending == 0) return false;
  --s_->pending;
  return true;
}

bool CancelReceiver::take_for(std::chrono::milliseconds limit) {
  if (!s_) return false;
  std::unique_lock lk(s_->mu);
  // The predicate is tested before waiting, so a request sent earlier returns at once, and a
  // wake-up without a request goes on waiting until the limit.
  if (!s_->cv.wait_for(lk, limit, [&] { return s_->pending > 0; })) return false;
  --s_->pending;
  return true;
}

void CancelReceiver::close() {
  if (!s_) return;
  {
    // The lock ends with this block, before the reset below: that may drop the last reference and
    // destroy the mutex, which must not be held then.
    std::lock_guard lk(s_->mu);
    s_->receiver_gone = true;
    s_->pending = 0;
  }
  s_.reset();
}

std::pair<CancelSender, CancelReceiver> cancel_channel() {
  auto s = std::make_shared<detail::CancelChannelState>();
  return {CancelSender(s), CancelReceiver(s)};
}

std::optional<std::string> BearerSlot::read() {
  auto g = state_.lock();
  if (!g) return std::nullopt;
  return (*g)->text;
}

bool BearerSlot::replace(std::string text) {
  auto g = state_.lock();
  if (!g || (*g)->closed) {
    rt::wipe_secret(text);
    return false;
  }
  // The credential it replaces leaves no copy in freed memory.
  rt::wipe_secret((*g)->text);
  (*g)->text = std::move(text);
  return true;
}

bool BearerSlot::close() {
  auto g = state_.lock();
  if (!g) return false;
  rt::wipe_secret((*g)->text);
  (*g)->closed = true;
  return true;
}

bool any_render_job_active(RenderJobMap& jobs) {
  for (auto& [id, entry] : jobs) {
    // A final job whose thread still runs may have a worker alive.
    if (entry.cancel.receiver_open()) return true;
    if (!entry.job) continue;
    auto g = entry.job->lock();
    // A record that cannot be locked counts as active; prune_finished_render_jobs likewise keeps
    // such an entry.
    if (!g) return true;
    if (!is_terminal_phase((*g)->phase)) return true;
  }
  return false;
}

void prune_finished_render_jobs(RenderJobMap& jobs) {
  for (auto it = jobs.begin(); it != jobs.end();) {
    bool finished = false;
    if (it->second.job) {
      // The guard lives only as long as this if, so the record is unlocked before erase may
      // destroy it.
      if (auto g = it->second.job->lock()) finished = is_terminal_phase((*g)->phase);
    } else {
      finished = true;
    }
    it = finished ? jobs.erase(it) : std::next(it);
  }
}

std::string jobs_busy_error() { return std::string(kJobsBusy); }

}  // namespace nuvra::render
