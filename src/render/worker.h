// The renderer worker: the runtime's "node" running "worker.cjs" in a process
// group of its own. It gets its folders on the command line and the job as
// one JSON line on standard input, reports JSON event lines on standard
// output, and is asked to stop with a second input line; a worker that does
// not stop within the grace period of its cancel, or of its job's final
// phase, is killed with its whole group.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/json.h"
#include "render/export_options.h"
#include "render/job.h"
#include "render/render_assets.h"

namespace nuvra::render {

inline constexpr std::size_t kWorkerReadBuffer = 8192;
inline constexpr std::size_t kMaxWorkerLine = 32768;  // the line feed included
inline constexpr std::size_t kWorkerStderrKeep = 4096;
inline constexpr std::size_t kWorkerStderrChars = 2000;
inline constexpr std::chrono::milliseconds kWorkerPoll{50};
// A worker still running this long after its cancel line, or after its job
// reached a final phase, is killed with its whole group.
inline constexpr std::chrono::milliseconds kWorkerGrace{15'000};
// Once the worker has ended, its pipes are read this long at most: something
// that left its group may hold them open.
inline constexpr std::chrono::milliseconds kWorkerPipeGrace{1'000};
inline constexpr const char* kCancelLine = "{\"type\":\"cancel\"}\n";

// The worker's second argument: compact, keys in ascending order.
std::string worker_config_json(const std::filesystem::path& runtime);

// The start line, line feed included: {"job":{…},"type":"start"} with every
// object's keys in ascending byte order, the snapshot's included. Fails when
// a path is not UTF-8.
Expected<std::string, std::string> worker_start_line(const fw::Json& input_props, const std::string& encoder,
                                                     const std::optional<ExportOptions>& options,
                                                     const std::string& output_path,
                                                     const PreparedRenderAssets* assets);

// The only variables the worker may see, in the order they are copied.
inline constexpr std::array<const char*, 11> kWorkerEnvironment = {
    "SystemRoot", "WINDIR", "TEMP", "TMP", "USERPROFILE", "LOCALAPPDATA", "APPDATA", "HOME", "TMPDIR", "USER", "LANG"};

// The worker's whole environment: those of kWorkerEnvironment we have, copied
// from ours. Never PATH, never a credential.
std::vector<std::string> worker_environment();

struct WorkerRun {
  std::filesystem::path runtime;    // the canonical renderer runtime folder
  fw::Json* input_props = nullptr;  // released once the start line is built
  std::string encoder;
  std::optional<ExportOptions> options;
  std::string output_path;
  SharedJob job;
  CancelReceiver* cancel = nullptr;
  const PreparedRenderAssets* assets = nullptr;  // null: no library media
};

// kWorkerGrace, or NUVRA_RENDER_GRACE_SECONDS (1 to 15) for tests.
std::chrono::milliseconds worker_grace();

// Runs the worker to its end on the calling thread (the export's own) and
// leaves the job in its final phase.
void run_render_worker(const WorkerRun& run);

// Kills the process group of every worker still running; called when the
// program quits so no renderer outlives it.
void kill_running_render_workers();

}  // namespace nuvra::render
