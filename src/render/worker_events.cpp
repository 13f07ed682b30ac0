/*
 * Turns the worker's output lines into typed events and applies them to the export job. Parsing is
 * strict and has no side effects: a line that does not fit gives nullopt and leaves the job alone.
 * Applying an event checks it against the job, and for "done" against the file on disk, before any
 * field is written. The overloads that take a guarded job lock it and forward to the plain ones,
 * which expect the caller to have exclusive access. Both operations return early on a final phase,
 * so the first final outcome stands.
 */
#include "render/worker_events.h"

#include <sys/stat.h>

#include <cmath>
#include <vector>

#include "runtime/json_number.h"
#include "runtime/json_reader.h"
#include "runtime/text.h"

namespace nuvra::render {

namespace {

using fw::Json;

// The line's value, and the top-level names given again (the value keeps
// one of each).
std::optional<Json> parse_with_repeats(std::string_view line, std::vector<std::string>& repeated) {
  rt::JsonReadOptions o;
  // The parsed value cannot show that a name was repeated, so the reader lists such names here and
  // the caller decides which of them matter.
  o.repeated_top_level = &repeated;
  auto v = rt::read_json(line, o);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Absent or null leaves `out` empty; false when present and wrong.
bool opt_u32(const Json& obj, const char* key, std::optional<std::uint32_t>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  auto u = rt::json_unsigned(*it);
  // 4294967295 still fits; 4294967296 is refused here instead of being cut to 0 by the cast below.
  if (!u || *u > 0xFFFFFFFFull) return false;
  out = std::uint32_t(*u);
  return true;
}

std::optional<std::uint64_t> req_u64(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return rt::json_unsigned(*it);
}

// An empty string is accepted, so an error event may carry an empty message.
std::optional<std::string> req_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Splits at "/" and drops empty pieces: "/a//b/./c/" gives a, b, c. "/a" and "a" give the same
// pieces, which is why `absolute` is reported separately. The views point into `p`, which must
// outlive them.
std::vector<std::string_view> components(std::string_view p, bool& absolute) {
  absolute = !p.empty() && p.front() == '/';
  std::vector<std::string_view> out;
  std::size_t i = 0, seen = 0;
  // When no separator is left, `j` becomes the size and `i` ends one past it, which stops the
  // loop. An empty path takes one round and yields nothing.
  while (i <= p.size()) {
    std::size_t j = std::min(p.find('/', i), p.size());
    auto c = p.substr(i, j - i);
    // A leading "." of a relative path counts; inner ones do not.
    if (!c.empty()) {
      if (c != "." || (!absolute && seen == 0)) out.push_back(c);
      ++seen;
    }
    i = j + 1;
  }
  return out;
}

// A failed stat counts as no match. stat follows symbolic links, so a link to a regular file of
// the right size matches.
bool file_matches(std::string_view path, std::uint64_t size) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && std::uint64_t(st.st_size) == size;
}

// Joins several lambdas into one visitor, so std::visit picks the handler by event type and an
// event type without a handler does not compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// Compares text only and never asks the file system: "a/../b" and "b" are different paths here.
bool same_output_path(std::string_view reported, std::string_view chosen) {
  bool a = false, b = false;
  auto ca = components(reported, a);
  auto cb = components(chosen, b);
  return a == b && ca == cb;
}

std::optional<WorkerEvent> parse_worker_event(std::string_view line) {
  // Only an object is an event: a blank or stray line is passed over unread.
  // The reader skips a byte-order mark, so this does too.
  std::string_view start = line;
  if (start.starts_with("\xEF\xBB\xBF")) start.remove_prefix(3);
  const auto first = start.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || start[first] != '{') return std::nullopt;
  std::vector<std::string> repeated;
  auto parsed = parse_with_repeats(line, repeated);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& o = *parsed;
  auto type = o.find("type");
  if (type == o.end() || !type->is_string()) return std::nullopt;
  const std::string t = type->get<std::string>();

  // A repeated name rejects the line only if it is "type" or one this event reads, because it
  // would be unclear which value was meant. A repeated name the event does not use is harmless.
  auto twice = [&](std::initializer_list<std::string_view> known) {
    for (const auto& k : repeated) {
      bool is_known = k == "type";
      for (auto n : known) is_known = is_known || k == n;
      if (is_known) return true;
    }
    return false;
  };

  if (t == "progress") {
    if (twice({"stage", "progress", "renderedFrames", "encodedFrames", "totalFrames"})) return std::nullopt;
    ProgressEvent e;
    auto stage = req_text(o, "stage");
    auto p = o.find("progress");
    auto r = req_u64(o, "renderedFrames");
    auto en = req_u64(o, "encodedFrames");
    auto tot = req_u64(o, "totalFrames");
    // Only the presence and kind of each value are checked here; ranges are judged against the job
    // when the event is applied.
    if (!stage || p == o.end() || !p->is_number() || !r || !en || !tot) return std::nullopt;
    e.stage = std::move(*stage);
    e.progress = p->get<double>();
    e.rendered_frames = *r;
    e.encoded_frames = *en;
    e.total_frames = *tot;
    return WorkerEvent{std::move(e)};
  }
  if (t == "done") {
    if (twice({"outputPath", "size", "frames", "width", "height", "fps"})) return std::nullopt;
    DoneEvent e;
    auto path = req_text(o, "outputPath");
    auto size = req_u64(o, "size");
    auto frames = req_u64(o, "frames");
    if (!path || !size || !frames) return std::nullopt;
    // These three may be absent or null, but a wrong value in one of them drops the whole event.
    if (!opt_u32(o, "width", e.width) || !opt_u32(o, "height", e.height) || !opt_u32(o, "fps", e.fps)) {
      return std::nullopt;
    }
    e.output_path = std::move(*path);
    e.size = *size;
    e.frames = *frames;
    return WorkerEvent{std::move(e)};
  }
  if (t == "cancelled") {
    // The empty list still refuses a repeated "type".
    if (twice({})) return std::nullopt;
    return WorkerEvent{CancelledEvent{}};
  }
  if (t == "error") {
    if (twice({"message"})) return std::nullopt;
    auto m = req_text(o, "message");
    if (!m) return std::nullopt;
    return WorkerEvent{ErrorEvent{std::move(*m)}};
  }
  return std::nullopt;
}

namespace {

// The worker counts the output's frames; the page's counters count the
// timeline's, as totalFrames does. They differ when the options change the
// frame rate. `output_count` is at most job.output_frames.
std::uint64_t timeline_frames(const RenderJob& job, std::uint64_t output_count) {
  if (job.output_frames == job.total_frames) return output_count;
  if (job.output_frames == 0) return 0;
  // The 128-bit product cannot overflow, and the division rounds down. With 600 output frames for
  // 300 timeline frames, a count of 301 becomes 150. As the count is at most output_frames, the
  // result never exceeds total_frames.
  return std::uint64_t((unsigned __int128)output_count * job.total_frames / job.output_frames);
}

}  // namespace

void apply_worker_event(RenderJob& job, const WorkerEvent& event, std::string_view chosen_output_path) {
  if (is_terminal_phase(job.phase)) return;
  std::visit(Overload{
                 [&](const ErrorEvent& e) {
                   job.phase = kPhaseError;
                   job.error = rt::first_chars(e.message, kMaxWorkerErrorChars);
                 },
                 [&](const CancelledEvent&) { job.phase = kPhaseCancelled; },
                 [&](const ProgressEvent& e) {
                   // An infinite value would otherwise be clamped to 0.95 and stay there. This and
                   // the next three checks come before the first write, so a refused event changes
                   // nothing.
                   if (!std::isfinite(e.progress)) return;
                   if (e.total_frames != job.output_frames) return;
                   // Together with the check above, this keeps the bound that timeline_frames
                   // relies on.
                   if (e.rendered_frames > e.total_frames || e.encoded_frames > e.total_frames) return;
                   if (!is_working_phase(e.stage)) return;
                   // A progress line that arrives after a cancel must not hide the cancelling
                   // phase; its numbers are still taken.
                   if (job.phase != kPhaseCancelling) job.phase = e.stage;
                   const double p = std::clamp(e.progress, 0.0, kMaxWorkingProgress);
                   // Keeps the bar from moving backwards when a later event reports less.
                   job.progress = std::max(job.progress, p);
                   job.rendered_frames = timeline_frames(job, e.rendered_frames);
                   job.encoded_frames = timeline_frames(job, e.encoded_frames);
                 },
                 [&](const DoneEvent& e) {
                   // The file test comes last, so the disk is touched only when the rest agrees,
                   // and it looks at the chosen path, not the reported one.
                   const bool ok = same_output_path(e.output_path, chosen_output_path) && e.size > 0 &&
                                   e.frames == job.output_frames && file_matches(chosen_output_path, e.size);
                   // Unlike a bad progress event, a "done" that fails a check is not ignored but
                   // ends the job in error.
                   if (!ok) {
                     job.phase = kPhaseError;
                     job.error = std::string(kInvalidAcknowledgement);
                     return;
                   }
                   job.phase = kPhaseDone;
                   job.progress = 1.0;
                   job.output_path = e.output_path;
                   job.size = e.size;
                   job.width = e.width;
                   job.height = e.height;
                   job.fps = e.fps;
                   // The job counts timeline frames, so both counters go to the timeline's total
                   // and not to e.frames.
                   job.rendered_frames = job.encoded_frames = job.total_frames;
                 },
             },
             event);
}

void apply_worker_event(rt::Guarded<RenderJob>& job, const WorkerEvent& event, std::string_view chosen_output_path) {
  auto g = job.lock();
  if (!g) return;
  apply_worker_event(**g, event, chosen_output_path);
}

void fail_render_job(RenderJob& job, std::string_view message) {
  if (is_terminal_phase(job.phase)) return;
  job.phase = kPhaseError;
  job.error = std::string(message);
}

// Takes the lock itself; code that already holds it, as settle does, calls the plain overload.
void fail_render_job(rt::Guarded<RenderJob>& job, std::string_view message) {
  auto g = job.lock();
  if (!g) return;
  fail_render_job(**g, message);
}

}  // namespace nuvra::render
