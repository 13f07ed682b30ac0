// The renderer worker's event lines, and the two operations through which the
// worker side moves an export job forward (never back, never off a final phase).
#pragma once

#ifndef NUVRA_BUILDING_RENDER
#error "render/worker_events.h is private to nuvra_render"
#endif

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "render/job.h"

namespace nuvra::render {

struct ProgressEvent {
  std::string stage;
  double progress = 0;
  std::uint64_t rendered_frames = 0;
  std::uint64_t encoded_frames = 0;
  std::uint64_t total_frames = 0;
};

struct DoneEvent {
  std::string output_path;
  std::uint64_t size = 0;
  std::uint64_t frames = 0;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> fps;
};

struct CancelledEvent {};

struct ErrorEvent {
  std::string message;
};

using WorkerEvent = std::variant<ProgressEvent, DoneEvent, CancelledEvent, ErrorEvent>;

inline constexpr double kMaxWorkingProgress = 0.95;
inline constexpr std::size_t kMaxWorkerErrorChars = 2000;
inline constexpr std::string_view kInvalidAcknowledgement = "The renderer returned an invalid output acknowledgement.";

// One line of the worker's standard output (its line feed may be left on);
// nullopt for a line that is to be ignored.
std::optional<WorkerEvent> parse_worker_event(std::string_view line);

// Applies one accepted event to the job; `chosen_output_path` is the path the
// user chose for the export.
void apply_worker_event(RenderJob& job, const WorkerEvent& event, std::string_view chosen_output_path);
void apply_worker_event(rt::Guarded<RenderJob>& job, const WorkerEvent& event, std::string_view chosen_output_path);

// Ends a job that is not final yet with phase "error" and `message`.
void fail_render_job(RenderJob& job, std::string_view message);
void fail_render_job(rt::Guarded<RenderJob>& job, std::string_view message);

// Same-path test of the "done" acknowledgement: component by component, so
// repeated separators, inner "." components and a trailing separator do not matter.
bool same_output_path(std::string_view reported, std::string_view chosen);

}  // namespace nuvra::render
