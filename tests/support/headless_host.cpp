/*
 * Runs one host process and exchanges JSON lines with it over pipes. Requests carry an id and go
 * out through send, while a reader thread parses each stdout line into lines_, and the waiting
 * methods search that list for a matching one. Lines are never removed, so the order in which
 * answers and events are awaited doesn't matter. A second thread collects stderr for error
 * messages, and mu_ guards what both threads store. start() sets up the process and threads, and
 * stop() undoes it, also after a start that failed halfway.
 */
#include "support/headless_host.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "runtime/base64.h"
#include "support/scoped_env.h"

extern char** environ;

namespace nuvra::test {

namespace {
// Names the host's folder inside the data, config and cache folders; the three getters below only
// compute paths and create nothing.
constexpr const char* kIdentifier = "com.nuvra.shell";
}

HeadlessHost::HeadlessHost() : HeadlessHost(Options{}) {}

HeadlessHost::HeadlessHost(Options opts) {
  try {
    start(std::move(opts));
  } catch (...) {
    // The destructor does not run for a constructor that throws: stop the
    // process and the reader threads here, or their std::thread ends the test.
    stop();
    throw;
  }
}

std::filesystem::path HeadlessHost::data_dir() const { return home_ / ".local/share" / kIdentifier; }
std::filesystem::path HeadlessHost::config_dir() const { return home_ / ".config" / kIdentifier; }
std::filesystem::path HeadlessHost::cache_dir() const { return home_ / ".cache" / kIdentifier; }

void HeadlessHost::start(Options opts) {
  // A write to a host that has already gone must fail, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  if (opts.home) {
    home_ = *opts.home;
  } else {
    // Held as a member so that the folder outlives the process: members are destroyed after the
    // destructor body, which has run stop() by then.
    own_home_ = std::make_unique<TempDir>("nuvra-home");
    home_ = own_home_->path();
  }
  std::map<std::string, std::string> env;
  for (const char* keep : {"PATH", "LANG", "TMPDIR", "SSL_CERT_FILE", "SSL_CERT_DIR", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                           "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  // The private home replaces inherited values, and the caller's variables come last so that a
  // test can override both.
  for (auto& [k, v] : private_home_env(home_)) env[k] = v;
  for (auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers stay valid only while env_strings is left unchanged, so it is filled completely
  // first.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{opts.program};
  argv_strings.insert(argv_strings.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, home_.c_str());
  // The program is taken as a path, without a PATH search. It stays in the test's process group,
  // which is why stop() signals the pid alone.
  int spawned = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) {
    // After a failed spawn the pid's value is unspecified; -1 tells stop() that there is no
    // process to end.
    pid_ = -1;
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    throw std::runtime_error("cannot start " + opts.program);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  // The readers use the descriptor members directly, so these are set before the threads start.
  out_thread_ = std::thread([this] { read_stdout(); });
  err_thread_ = std::thread([this] { read_stderr(); });
  if (opts.wait_ready && !wait_for([](const Json& j) { return j.value("ready", false); }, 20s)) {
    throw std::runtime_error("nuvra-headless did not become ready; stderr: " + stderr_text());
  }
}

HeadlessHost::~HeadlessHost() { stop(); }

// Asks the host to quit, kills it after 5 seconds, then cleans up. Each step checks its own state
// and leaves it reset, so a partly finished start or a repeated call does no harm.
void HeadlessHost::stop() {
  if (pid_ > 0 && !exit_status_) {
    if (in_fd_ >= 0) send(Json{{"quit", true}});
    if (!wait_exit(5s)) {
      ::kill(pid_, SIGKILL);
      wait_exit(5s);
    }
  }
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  // Closed only after the joins: a reader still running could otherwise read from a reused
  // descriptor number.
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  out_fd_ = err_fd_ = -1;
}

void HeadlessHost::read_stdout() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    auto n = ::read(out_fd_, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, std::size_t(n));
    std::size_t nl;
    // One read may bring several lines or half a line; what follows the last newline waits in buf
    // for the next read.
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      // Parse errors come back as a discarded value instead of an exception, which would end the
      // test if it left this thread.
      Json j = Json::parse(line, nullptr, false);
      if (j.is_discarded()) j = Json{{"unparsed", line}};
      std::lock_guard lk(mu_);
      lines_.push_back(std::move(j));
      cv_.notify_all();
    }
  }
  std::lock_guard lk(mu_);
  // Lets wait_for give up at once when the host has gone, instead of sitting out its whole
  // timeout.
  out_closed_ = true;
  cv_.notify_all();
}

void HeadlessHost::read_stderr() {
  char chunk[4096];
  for (;;) {
    auto n = ::read(err_fd_, chunk, sizeof chunk);
    if (n <= 0) break;
    std::lock_guard lk(mu_);
    stderr_.append(chunk, std::size_t(n));
  }
}

void HeadlessHost::send_raw(const std::string& text) {
  send_part(text);
  send_part("\n");
}

// Repeats until the pipe has taken everything, as one write may accept only a part. A failed write
// is dropped silently; it shows later as a missing answer or exit status.
void HeadlessHost::send_part(std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    auto n = ::write(in_fd_, p, left);
    if (n <= 0) return;
    p += n;
    left -= std::size_t(n);
  }
}

void HeadlessHost::send(const Json& line) { send_raw(line.dump()); }

int HeadlessHost::start_call(const std::string& cmd, const Json& args) {
  int id = next_id();
  send(Json{{"call", id}, {"cmd", cmd}, {"args", args}});
  return id;
}

// Messages of a call carry the same id as its answer, so the id alone is not enough:
// {"call":3,"message":…} is passed over and {"call":3,"ok":…} matches.
Json HeadlessHost::wait_answer(int id, std::chrono::milliseconds timeout) {
  auto got = wait_for(
      [id](const Json& j) {
        return j.contains("call") && j["call"] == id &&
               (j.contains("ok") || j.contains("error") || j.contains("bytes"));
      },
      timeout);
  if (!got) throw std::runtime_error("no answer to call " + std::to_string(id) + "; stderr: " + stderr_text());
  return *got;
}

Json HeadlessHost::call(const std::string& cmd, const Json& args, std::chrono::milliseconds timeout) {
  return wait_answer(start_call(cmd, args), timeout);
}

HeadlessHost::SchemeAnswer HeadlessHost::scheme_request(const std::string& scheme, const std::string& method,
                                                        const std::string& uri, const Json& headers,
                                                        std::chrono::milliseconds timeout) {
  int id = next_id();
  send(Json{{"call", id}, {"scheme", scheme}, {"method", method}, {"uri", uri}, {"headers", headers}});
  // Scheme answers share the id counter with calls but are recognised by "status".
  auto got =
      wait_for([id](const Json& j) { return j.contains("call") && j["call"] == id && j.contains("status"); }, timeout);
  if (!got)
    throw std::runtime_error("no answer to scheme request " + std::to_string(id) + "; stderr: " + stderr_text());
  SchemeAnswer a;
  a.status = (*got)["status"].get<int>();
  // Headers arrive as [name, value] pairs and not as an object, which preserves their order and
  // repeated names.
  for (const auto& h : (*got)["headers"]) a.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
  auto bytes = rt::base64_decode((*got)["body"].get<std::string>());
  if (bytes) a.body.assign(bytes->begin(), bytes->end());
  return a;
}

std::optional<std::string> HeadlessHost::SchemeAnswer::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    // Equal length is checked first because std::equal reads as many characters from name as n
    // has. The casts are needed since tolower is undefined for negative char values.
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return std::nullopt;
}

Json HeadlessHost::call_raw(const std::string& cmd, const std::string& body, const Json& headers,
                            std::chrono::milliseconds timeout) {
  int id = next_id();
  send(Json{{"call", id},
            {"cmd", cmd},
            {"body", rt::base64_encode(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())},
            {"headers", headers}});
  return wait_answer(id, timeout);
}

// Returns the messages received so far, in arrival order, without waiting. Call it after
// wait_answer to see those that came before the answer.
std::vector<Json> HeadlessHost::messages(int id) const {
  std::lock_guard lk(mu_);
  std::vector<Json> out;
  for (const auto& j : lines_) {
    if (j.contains("call") && j["call"] == id && j.contains("message")) out.push_back(j["message"]);
  }
  return out;
}

// Looks at past lines first, then at new ones as they arrive. pred is called with mu_ held, so it
// must not use methods that lock it, such as lines() or count().
std::optional<Json> HeadlessHost::wait_for(const std::function<bool(const Json&)>& pred,
                                           std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  std::size_t checked = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; checked < lines_.size(); ++checked) {
      if (pred(lines_[checked])) return lines_[checked];
    }
    // Checked after the scan, so lines written just before the host ended can still match.
    if (out_closed_) return std::nullopt;
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
      // Covers a line that was stored while the wait was timing out.
      for (; checked < lines_.size(); ++checked) {
        if (pred(lines_[checked])) return lines_[checked];
      }
      return std::nullopt;
    }
  }
}

std::optional<Json> HeadlessHost::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
  return wait_for([&](const Json& j) { return j.contains("event") && j["event"] == name; }, timeout);
}

std::optional<Json> HeadlessHost::wait_platform(const std::string& kind, std::chrono::milliseconds timeout) {
  return wait_for([&](const Json& j) { return j.contains("platform") && j["platform"] == kind; }, timeout);
}

std::vector<Json> HeadlessHost::lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::size_t HeadlessHost::count(const std::function<bool(const Json&)>& pred) const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& j : lines_) n += pred(j) ? 1 : 0;
  return n;
}

std::optional<int> HeadlessHost::wait_exit(std::chrono::milliseconds timeout) {
  // waitpid reports a child only once, so later calls rely on the stored status.
  if (exit_status_) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    auto r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A signal death becomes 128 plus the signal number: SIGTERM (15) gives 143.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void HeadlessHost::close_input() {
  if (in_fd_ >= 0) ::close(in_fd_);
  // Marks the pipe as closed so that stop() neither sends to it nor closes it again.
  in_fd_ = -1;
}

int HeadlessHost::quit(std::chrono::milliseconds timeout) {
  send(Json{{"quit", true}});
  // If the host has already ended, this returns the stored status at once.
  auto s = wait_exit(timeout);
  if (!s) throw std::runtime_error("nuvra-headless did not exit");
  return *s;
}

std::string HeadlessHost::stderr_text() const {
  std::lock_guard lk(mu_);
  return stderr_;
}

Json HeadlessHost::last_platform(const std::string& kind) const {
  std::lock_guard lock(mu_);
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    // value() throws on JSON that is not an object, so arrays and plain values are ruled out
    // first.
    if (it->is_object() && it->value("platform", "") == kind) return *it;
  }
  return nullptr;
}

}  // namespace nuvra::test
