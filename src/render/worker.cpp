#include "render/worker.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "framework/json_text.h"
#include "render/worker_events.h"
#include "render/worker_io.h"
#include "runtime/child_process.h"
#include "runtime/fd.h"
#include "runtime/text.h"

namespace nuvra::render {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCouldNotStart = "The local renderer could not start.";
constexpr const char* kStartLineFailed = "The timeline could not reach the local renderer.";

// Workers that have not been reaped yet, by process (and group) id. A pid
// leaves the set before its worker is reaped, so a group id in the set is
// never a reused one.
std::mutex g_live_mu;
std::set<pid_t> g_live;

bool path_exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool is_utf8_path(const fs::path& p) { return rt::is_valid_utf8(p.native()); }

}  // namespace

std::string worker_config_json(const fs::path& runtime) {
  nlohmann::json c;
  c["binariesDirectory"] = (runtime / "binaries").string();
  c["browserExecutable"] = (runtime / "browser" / "chrome-headless-shell").string();
  c["compositionDirectory"] = (runtime / "composition").string();
  return c.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Expected<std::string, std::string> worker_start_line(const fw::Json& input_props, const std::string& encoder,
                                                     const std::optional<ExportOptions>& options,
                                                     const std::string& output_path,
                                                     const PreparedRenderAssets* assets) {
  if (!rt::is_valid_utf8(output_path)) return make_unexpected(std::string(kCouldNotStart));
  auto text = [](const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  // Members in ascending byte order, the snapshot's objects included; the
  // snapshot is written straight into the line, never copied whole.
  std::string line;
  line.reserve(fw::compact_json_size(input_props) + 4096);
  line += "{\"job\":{";
  if (assets) {
    if (!is_utf8_path(assets->folder())) return make_unexpected(std::string(kCouldNotStart));
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [id, path] : assets->assets()) {
      if (!is_utf8_path(path)) return make_unexpected(std::string(kCouldNotStart));
      list.push_back({{"id", id}, {"path", path.string()}});
    }
    line += "\"assetDirectory\":" + text(assets->folder().string()) + ",\"assets\":" + text(list) + ",";
  }
  line += "\"encoder\":" + text(encoder) + ",\"inputProps\":";
  fw::append_sorted_json(line, input_props);
  if (options) line += ",\"options\":" + text(nlohmann::json(export_options_json(*options)));
  line += ",\"outputPath\":" + text(output_path) + "},\"type\":\"start\"}\n";
  return line;
}

std::vector<std::string> worker_environment() {
  std::vector<std::string> env;
  for (const char* name : kWorkerEnvironment) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

void kill_running_render_workers() {
  std::lock_guard lk(g_live_mu);
  for (pid_t pid : g_live) ::kill(-pid, SIGKILL);
}

namespace {

// A record nothing can change any more: final, or its lock's holder failed.
bool job_is_final(rt::Guarded<RenderJob>& job) {
  auto j = job.lock();
  return !j || is_terminal_phase((*j)->phase);
}

// Watches the worker until it has ended. A cancel sends the cancel line; once
// that line or the job's final phase is older than the grace, the whole group
// is killed: a worker that stays after its last word never outlives its
// export. True when a cancel line was asked for.
bool supervise(rt::Child& child, rt::Guarded<RenderJob>& job, CancelReceiver& cancel, StdinWriter& writer) {
  const auto grace = worker_grace();
  std::optional<Clock::time_point> kill_at;
  auto kill_after_grace = [&] {
    const auto at = Clock::now() + grace;
    if (!kill_at || at < *kill_at) kill_at = at;
  };
  bool pending = false;
  bool final_seen = false;
  bool start_failure_seen = false;
  bool carried = false;
  for (;;) {
    const bool took = carried || cancel.try_take();
    carried = false;
    if (took && !pending) {
      if (auto j = job.lock(); j && !is_terminal_phase((*j)->phase)) {
        (*j)->phase = std::string(kPhaseCancelling);
        pending = true;
      }
      if (pending) {
        writer.request_cancel();
        kill_after_grace();
      }
    }
    if (writer.start_failed() && !start_failure_seen) {
      start_failure_seen = true;
      fail_render_job(job, kStartLineFailed);
      ::kill(child.pid(), SIGKILL);
    }
    if (!final_seen && job_is_final(job)) {
      final_seen = true;
      kill_after_grace();
    }
    if (kill_at && Clock::now() > *kill_at) {
      child.signal_group(SIGKILL);
      break;
    }
    auto exited = child.exited_unreaped();
    if (!exited) {
      ::kill(child.pid(), SIGKILL);
      break;
    }
    if (*exited) break;
    carried = cancel.take_for(kWorkerPoll);
  }
  // A worker that ended before taking its whole start line never got the job.
  if (writer.start_failed() && !start_failure_seen && !pending) fail_render_job(job, kStartLineFailed);
  return pending;
}

// The final phase of a job the worker left unfinished.
void settle(rt::Guarded<RenderJob>& job, const std::string& output_path, bool pending, const std::string& err_text) {
  auto j = job.lock();
  if (!j || is_terminal_phase((*j)->phase)) return;
  const bool output_exists = path_exists(output_path);
  if (pending && !output_exists) {
    apply_worker_event(**j, CancelledEvent{}, output_path);
    return;
  }
  std::string message = output_exists ? "The renderer stopped after creating an output. Check the file before retrying."
                                      : "The renderer stopped before completing the export.";
  auto tail = rt::first_chars(err_text, kWorkerStderrChars);
  if (!tail.empty()) message += " " + tail;
  fail_render_job(**j, rt::trim_unicode_whitespace(message));
}

}  // namespace

std::chrono::milliseconds worker_grace() {
  if (const char* text = std::getenv("NUVRA_RENDER_GRACE_SECONDS"); text && *text) {
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    if (*end == 0 && seconds >= 1 && seconds <= kWorkerGrace.count() / 1000) return std::chrono::seconds(seconds);
  }
  return kWorkerGrace;
}

void run_render_worker(const WorkerRun& run) {
  auto& job = *run.job;
  if (!is_utf8_path(run.runtime)) return fail_render_job(job, kCouldNotStart);
  auto start_line = worker_start_line(*run.input_props, run.encoder, run.options, run.output_path, run.assets);
  if (!start_line) return fail_render_job(job, start_line.error());
  *run.input_props = fw::Json();

  rt::SpawnOptions opts;
  opts.program = (run.runtime / "node").string();
  opts.args = {(run.runtime / "worker.cjs").string(), worker_config_json(run.runtime)};
  opts.env = worker_environment();
  opts.cwd = run.runtime.string();
  opts.in = rt::Stdio::Pipe;
  opts.out = rt::Stdio::Pipe;
  opts.err = rt::Stdio::Pipe;

  std::optional<PipeStop> stop;
  try {
    stop.emplace();
  } catch (const std::system_error&) {
    return fail_render_job(job, kCouldNotStart);
  }
  rt::Child child;
  {
    // Registered before anyone can reap it, so a quit in between still finds it.
    std::lock_guard lk(g_live_mu);
    auto spawned = rt::Child::spawn(opts);
    if (!spawned) return fail_render_job(job, kCouldNotStart);
    child = std::move(*spawned);
    g_live.insert(child.pid());
  }
  const pid_t pid = child.pid();
  auto forget = [&] {
    std::lock_guard lk(g_live_mu);
    g_live.erase(pid);
    // Whatever the worker left running in its group goes with it.
    if (!child.reaped()) child.signal_group(SIGKILL);
  };

  // Both readers run before the start line goes out: a worker that writes
  // first never blocks the line, however long it is.
  StdinWriter writer(child.take_stdin(), std::move(*start_line));
  rt::Fd out_fd(child.take_stdout());
  rt::Fd err_fd(child.take_stderr());
  std::thread out_reader, err_reader;
  std::string err_text;
  auto end_readers = [&] {
    // What the worker wrote is read; a pipe that something outside its group
    // still holds is closed after a short grace all the same.
    stop->stop_after(kWorkerPipeGrace);
    writer.stop();
    if (out_reader.joinable()) out_reader.join();
    if (err_reader.joinable()) err_reader.join();
  };
  try {
    out_reader = std::thread(read_worker_events, run.job, run.output_path, std::move(out_fd), std::cref(*stop));
    err_reader = std::thread([&err_text, &stop, fd = std::move(err_fd)]() mutable {
      err_text = collect_worker_stderr(std::move(fd), *stop);
    });
    writer.start_thread();
  } catch (const std::system_error&) {
    fail_render_job(job, kCouldNotStart);
    forget();
    child.wait();
    out_fd.reset();
    err_fd.reset();
    end_readers();
    return;
  }

  const bool pending = supervise(child, job, *run.cancel, writer);
  forget();
  (void)child.wait();
  // Settle once every line the worker wrote has been applied.
  end_readers();
  settle(job, run.output_path, pending, err_text);
}

}  // namespace nuvra::render
