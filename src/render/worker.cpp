#include "render/worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "framework/json_text.h"
#include "render/worker_events.h"
#include "runtime/child_process.h"
#include "runtime/fd.h"
#include "runtime/text.h"

namespace nuvra::render {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCouldNotStart = "The local renderer could not start.";
constexpr const char* kStartLineFailed = "The timeline could not reach the local renderer.";
constexpr const char* kLineTooLong = "The renderer response exceeded its limit.";

// Workers that have not been reaped yet, by process (and group) id. A pid
// leaves the set before its worker is reaped, so a group id in the set is
// never a reused one.
std::mutex g_live_mu;
std::set<pid_t> g_live;

// Writes the start line, then the cancel line if one is asked for. Our end of
// the pipe is non-blocking and every wait is bounded, so a worker that never
// reads cannot hold up a cancel or the end of the export.
class StdinWriter {
 public:
  StdinWriter(int fd, std::string start) : fd_(fd), start_(std::move(start)) {
    ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
  }
  ~StdinWriter() { stop(); }

  void start_thread() {
    thread_ = std::thread([this] { run(); });
  }
  void request_cancel() {
    std::lock_guard lk(mu_);
    cancel_ = true;
    cv_.notify_all();
  }
  void stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }
  bool start_failed() const { return start_failed_.load(); }

 private:
  bool stopping() {
    std::lock_guard lk(mu_);
    return stop_;
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      if (stopping()) return false;
      pollfd p{fd_.get(), POLLOUT, 0};
      const int r = rt::retry_on_eintr([&] { return ::poll(&p, 1, static_cast<int>(kWorkerPoll.count())); });
      if (r < 0) return false;
      if (r == 0) continue;
      const ssize_t w = rt::retry_on_eintr([&] { return ::write(fd_.get(), data.data(), data.size()); });
      if (w < 0) {
        if (errno == EAGAIN) continue;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }

  void run() {
    if (!write_all(start_)) {
      start_failed_.store(true);
      return;
    }
    std::string().swap(start_);
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return cancel_ || stop_; });
    if (stop_) return;
    lk.unlock();
    (void)write_all(kCancelLine);  // a failed cancel line changes nothing
  }

  rt::Fd fd_;
  std::string start_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancel_ = false;
  bool stop_ = false;
  std::atomic<bool> start_failed_{false};
  std::thread thread_;
};

void read_worker_events(SharedJob job, std::string output_path, rt::Fd fd) {
  std::string buf(kWorkerReadBuffer, '\0');
  std::string line;
  auto deliver = [&] {
    if (auto ev = parse_worker_event(line)) apply_worker_event(*job, *ev, output_path);
    line.clear();
  };
  for (;;) {
    const ssize_t n = rt::retry_on_eintr([&] { return ::read(fd.get(), buf.data(), buf.size()); });
    if (n < 0) break;
    if (n == 0) {
      if (!line.empty()) deliver();
      break;
    }
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    bool over = false;
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::size_t take = nl == std::string_view::npos ? chunk.size() : nl + 1;
      line.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (line.size() > kMaxWorkerLine) {
        over = true;
        break;
      }
      if (nl != std::string_view::npos) deliver();
    }
    if (over) {
      fail_render_job(*job, kLineTooLong);
      break;
    }
  }
}

std::string collect_stderr(rt::Fd fd) {
  std::string kept;
  char buf[kWorkerStderrKeep];
  for (;;) {
    const ssize_t n = rt::retry_on_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n <= 0) break;
    if (kept.size() < kWorkerStderrKeep) kept.append(buf, std::min<std::size_t>(n, kWorkerStderrKeep - kept.size()));
  }
  return rt::utf8_lossy(kept);
}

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
  static const char* const kNames[] = {"SystemRoot", "WINDIR", "TEMP",   "TMP",  "USERPROFILE", "LOCALAPPDATA",
                                       "APPDATA",    "HOME",   "TMPDIR", "USER", "LANG"};
  std::vector<std::string> env;
  for (const char* name : kNames) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

void kill_running_render_workers() {
  std::lock_guard lk(g_live_mu);
  for (pid_t pid : g_live) ::kill(-pid, SIGKILL);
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
  try {
    out_reader = std::thread(read_worker_events, run.job, run.output_path, std::move(out_fd));
    err_reader =
        std::thread([&err_text, fd = std::move(err_fd)]() mutable { err_text = collect_stderr(std::move(fd)); });
    writer.start_thread();
  } catch (const std::system_error&) {
    fail_render_job(job, kCouldNotStart);
    forget();
    child.wait();
    out_fd.reset();
    err_fd.reset();
    writer.stop();
    if (out_reader.joinable()) out_reader.join();
    if (err_reader.joinable()) err_reader.join();
    return;
  }

  bool pending = false;
  Clock::time_point cancel_at;
  bool start_failure_seen = false;
  bool carried = false;
  for (;;) {
    bool took = carried || run.cancel->try_take();
    carried = false;
    if (took && !pending) {
      if (auto j = job.lock(); j && !is_terminal_phase((*j)->phase)) {
        (*j)->phase = std::string(kPhaseCancelling);
        pending = true;
      }
      if (pending) {
        writer.request_cancel();
        cancel_at = Clock::now();
      }
    }
    if (writer.start_failed() && !start_failure_seen) {
      start_failure_seen = true;
      fail_render_job(job, kStartLineFailed);
      ::kill(pid, SIGKILL);
    }
    if (pending && Clock::now() - cancel_at > kCancelGrace) {
      child.signal_group(SIGKILL);
      break;
    }
    auto exited = child.exited_unreaped();
    if (!exited) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (*exited) break;
    carried = run.cancel->take_for(kWorkerPoll);
  }
  // A worker that ended before taking its whole start line never got the job.
  if (writer.start_failed() && !start_failure_seen && !pending) fail_render_job(job, kStartLineFailed);
  forget();
  (void)child.wait();

  // Settle once every line the worker wrote has been applied.
  writer.stop();
  out_reader.join();
  err_reader.join();

  auto j = job.lock();
  if (!j || is_terminal_phase((*j)->phase)) return;
  const bool output_exists = path_exists(run.output_path);
  if (pending && !output_exists) {
    apply_worker_event(**j, CancelledEvent{}, run.output_path);
    return;
  }
  std::string message = output_exists ? "The renderer stopped after creating an output. Check the file before retrying."
                                      : "The renderer stopped before completing the export.";
  auto tail = rt::first_chars(err_text, kWorkerStderrChars);
  if (!tail.empty()) message += " " + tail;
  fail_render_job(**j, rt::trim_unicode_whitespace(message));
}

}  // namespace nuvra::render
