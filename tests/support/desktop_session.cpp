/*
 * Launches child processes for tests, talks to them over pipes and ends them afterwards. Every
 * launch goes through spawn, which puts the child in its own process group so that end_group can
 * take its helpers down too. A DesktopSession brings up the X server, then the session bus, and
 * its env() points later programs at both. LineProcess and DesktopApp write lines to a child's
 * stdin while reader threads store its output under mu_, with cv_ waking callers that wait for a
 * line. The readers stop at end of file, so the child is ended before they are joined.
 */
#include "support/desktop_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "support/scoped_env.h"

namespace nuvra::test {

namespace fs = std::filesystem;

namespace {

struct Spawned {
  int pid = -1;
};

// Starts argv in a process group of its own; `fds` maps child descriptors
// to ours (dup2).
int spawn(const std::vector<std::string>& argv, const Env& env, const fs::path& cwd,
          const std::vector<std::pair<int, int>>& fds) {
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and cargv only point into env_strings and args, so those vectors must be complete before
  // a pointer is taken and must outlive the posix_spawnp call.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& s : args) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // Standard descriptors the caller leaves unmapped go to /dev/null, which keeps the child off the
  // test's own terminal. With {{out[1], 1}, {err[1], 2}} that is only 0; with {{disp[1], 3}} it is
  // all three.
  for (int target : {0, 1, 2}) {
    bool mapped = false;
    for (const auto& [ours, theirs] : fds) mapped = mapped || theirs == target;
    if (!mapped) posix_spawn_file_actions_adddup2(&fa, devnull, target);
  }
  // A dup2 copy does not inherit O_CLOEXEC, so the child keeps the mapped numbers while the
  // original pipe ends close at exec.
  for (const auto& [ours, theirs] : fds) posix_spawn_file_actions_adddup2(&fa, ours, theirs);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  // Group 0 asks for a new group whose id is the child's pid, which is what lets end_group signal
  // -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  // Signals blocked in the calling thread would stay blocked in the child, and a SIGTERM could
  // then go unnoticed.
  posix_spawnattr_setsigmask(&attr, &none);
  int pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(devnull);
  // posix_spawnp returns the error number itself, so the text comes from rc and not from errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Polls until the child has ended and reaps it; nullopt means it still runs. A normal exit gives
// its code and a signal gives 128 plus its number, so SIGKILL (9) reads as 137. The result is -1
// when waitpid fails, as it does for a child already reaped. The child is checked at least once,
// even with a timeout of zero.
std::optional<int> wait_pid(int pid, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    int r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// Ends a process group we started: politely, then for good.
void end_group(int pid) {
  // -1 marks a process that was never started. Negated, it would signal process 1, and 0 would
  // signal the test's own group.
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  // This tests whether there is a status, not its value: an exit code of 0 counts as ended.
  if (!wait_pid(pid, 3s)) {
    ::kill(-pid, SIGKILL);
    wait_pid(pid, 3s);
  }
  ::kill(-pid, SIGKILL);
}

// Built from nothing instead of copied, so the developer's HOME, DISPLAY and session bus do not
// leak into the children. The sanitizer options pass through to keep instrumented builds
// configured.
Env base_env() {
  Env env;
  for (const char* keep : {"PATH", "LANG", "SSL_CERT_FILE", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  if (!env.count("PATH")) env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  return env;
}

// Reads up to a newline, which is dropped. On end of file or timeout it returns what has arrived
// so far, so a child that dies before printing gives an empty string, which the DesktopSession
// constructor takes as a failed start.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Short polls let the loop look at the deadline again about every 100 ms while the child is
    // silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return out;
    out += c;
  }
  return out;
}

}  // namespace

RunResult run_to_end(const std::vector<std::string>& argv, const Env& env, const fs::path& cwd,
                     std::chrono::milliseconds timeout) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  // Our copies of the write ends must be closed right after this, or the reads below would never
  // see end of file.
  int pid = spawn(argv, env, cwd, {{out[1], 1}, {err[1], 2}});
  ::close(out[1]);
  ::close(err[1]);
  RunResult r;
  auto until = std::chrono::steady_clock::now() + timeout;
  // Both pipes are drained together: a child that fills one while we wait on the other would block
  // forever.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < until) {
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      auto n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe drops out while the other is still
        // read.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, std::size_t(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  auto left = until - std::chrono::steady_clock::now();
  // Closed pipes do not mean the process has been reaped, so it gets the rest of the time, and at
  // least 100 ms when the deadline has already passed. A status still missing here stays nullopt,
  // even though end_group then reaps the process.
  r.status = wait_pid(
      pid, std::max<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(left), 100ms));
  if (!r.status) end_group(pid);
  return r;
}

Env home_env(const fs::path& home) {
  fs::create_directories(home / "run");
  ::chmod((home / "run").c_str(), 0700);
  Env env = private_home_env(home);
  // Set after private_home_env so that this folder wins. It was made accessible to its owner only,
  // as the XDG rules require of a runtime folder.
  env["XDG_RUNTIME_DIR"] = (home / "run").string();
  return env;
}

// ---- DesktopSession

DesktopSession::DesktopSession() : DesktopSession(Options{}) {}

DesktopSession::DesktopSession(Options opts) : dir_(std::make_unique<TempDir>("nuvra-desktop")) {
  Env env = base_env();
  int disp[2];
  if (pipe2(disp, O_CLOEXEC)) throw std::runtime_error("pipe");
  std::string screen = std::to_string(opts.width) + "x" + std::to_string(opts.height) + "x24";
  // With -displayfd the server picks a free display number and writes it to descriptor 3 once it
  // is ready. Parallel sessions therefore do not collide, and reading the line also serves as the
  // wait for startup. An answer of 99 becomes display ":99".
  xvfb_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, env, dir_->path(),
                {{disp[1], 3}});
  ::close(disp[1]);
  auto number = read_line(disp[0], 15s);
  ::close(disp[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + number;

  int addr[2];
  if (pipe2(addr, O_CLOEXEC)) throw std::runtime_error("pipe");
  std::string socket = "unix:path=" + (dir_->path() / "bus").string();
  dbus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + socket, "--print-address=3"},
                env, dir_->path(), {{addr[1], 3}});
  ::close(addr[1]);
  // The printed address is used instead of the one passed in, and its arrival shows that the bus
  // is listening.
  bus_ = read_line(addr[0], 15s);
  ::close(addr[0]);
  if (bus_.empty()) throw std::runtime_error("dbus-daemon did not start");

  if (opts.window_manager) {
    Env wm_env = this->env();
    // env() carries no HOME, so the window manager gets the session's temporary folder and reads
    // no personal configuration.
    wm_env["HOME"] = dir_->path().string();
    wm_ = spawn({"openbox", "--sm-disable"}, wm_env, dir_->path(), {});
    // Managed once the window manager announces itself on the root window.
    for (int i = 0; i < 100; ++i) {
      auto r = run_to_end({"xprop", "-display", display_, "-root", "_NET_SUPPORTING_WM_CHECK"}, this->env(),
                          dir_->path(), 5s);
      if (r.out.find("window id") != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  if (opts.compositor) compositor_ = spawn({"xcompmgr"}, this->env(), dir_->path(), {});
}

// The X clients go first and the server last, so that none of them loses its display while it is
// still running.
DesktopSession::~DesktopSession() {
  end_group(compositor_);
  end_group(wm_);
  end_group(dbus_);
  end_group(xvfb_);
}

// Callers add HOME themselves, usually through home_env. The x11 backend keeps GTK on the private
// display even under Wayland, the memory backend keeps settings out of the user's store, and
// software GL removes the need for a GPU.
Env DesktopSession::env() const {
  Env env = base_env();
  env["DISPLAY"] = display_;
  env["DBUS_SESSION_BUS_ADDRESS"] = bus_;
  env["GDK_BACKEND"] = "x11";
  env["NO_AT_BRIDGE"] = "1";
  env["GTK_A11Y"] = "none";
  env["GSETTINGS_BACKEND"] = "memory";
  env["LIBGL_ALWAYS_SOFTWARE"] = "1";
  return env;
}

bool DesktopSession::screenshot(const fs::path& png) const {
  fs::create_directories(png.parent_path());
  auto r = run_to_end({"import", "-display", display_, "-window", "root", png.string()}, env(), dir_->path(), 30s);
  // A timed-out import has no status, and an empty optional never equals 0, so that also counts as
  // failure.
  return r.status == 0 && fs::exists(png);
}

// ---- LineProcess

LineProcess::LineProcess(const std::vector<std::string>& argv, const Env& env, const fs::path& cwd) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  pid_ = spawn(argv, env, cwd, {{in[0], 0}, {out[1], 1}, {err[1], 2}});
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  // The thread takes the descriptor by value and closes it itself, so no other code may close it.
  out_ = std::thread([this, fd = out[0]] {
    std::string buf;
    char chunk[4096];
    for (;;) {
      auto n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, std::size_t(n));
      std::size_t nl;
      // A read can hold several lines or part of one. From "{}\n{" the loop stores {} and leaves
      // "{" for the next read to complete.
      while ((nl = buf.find('\n')) != std::string::npos) {
        // Parsing without exceptions matters here, since one that escaped a thread would end the
        // test process. A bad line is kept as "unparsed" so it shows up in the results.
        Json j = Json::parse(buf.substr(0, nl), nullptr, false);
        if (j.is_discarded()) j = Json{{"unparsed", buf.substr(0, nl)}};
        buf.erase(0, nl + 1);
        std::lock_guard lk(mu_);
        lines_.push_back(std::move(j));
        cv_.notify_all();
      }
    }
    ::close(fd);
  });
  err_ = std::thread([this, fd = err[0]] {
    char chunk[4096];
    for (;;) {
      auto n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      std::lock_guard lk(mu_);
      stderr_.append(chunk, std::size_t(n));
    }
    ::close(fd);
  });
}

// Closing stdin is the request to finish; a helper that ignores it for 3 seconds is ended with its
// group. Only then do the readers reach end of file and can be joined.
LineProcess::~LineProcess() {
  ::close(in_);
  if (!wait_pid(pid_, 3s)) end_group(pid_);
  out_.join();
  err_.join();
}

// Takes lines in order, each one once, with taken_ as the cursor.
std::optional<Json> LineProcess::first_line(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return lines_.size() > taken_; })) return std::nullopt;
  return lines_[taken_++];
}

// Answers are matched by order alone, so the readiness line has to be taken with first_line before
// the first ask.
Json LineProcess::ask(const std::string& line, std::chrono::milliseconds timeout) {
  std::string text = line + "\n";
  (void)!::write(in_, text.data(), text.size());
  auto got = first_line(timeout);
  return got ? *got : Json{{"error", "no answer in time"}};
}

std::string LineProcess::stderr_text() const {
  std::lock_guard lk(mu_);
  return stderr_;
}

// ---- DesktopApp

DesktopApp::DesktopApp(const DesktopSession& session, Options opts) {
  // A program that ended closes its input: a write then fails, not kills.
  ::signal(SIGPIPE, SIG_IGN);
  Env env = session.env();
  // Later layers win: session, then home, then the report descriptor, then the caller's own
  // variables.
  for (auto& [k, v] : home_env(opts.home)) env[k] = v;
  env["NUVRA_E2E_REPORT_FD"] = "3";
  for (auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> argv{opts.program};
  argv.insert(argv.end(), opts.args.begin(), opts.args.end());
  int in[2], rep[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(rep, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe");
  }
  try {
    pid_ = spawn(argv, env, opts.cwd.value_or(opts.home), {{in[0], 0}, {out[1], 1}, {err[1], 2}, {rep[1], 3}});
  } catch (...) {
    // No reader owns a descriptor yet, so a failed start closes all eight here.
    for (int fd : {in[0], in[1], rep[0], rep[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    throw;
  }
  ::close(in[0]);
  ::close(rep[1]);
  ::close(out[1]);
  ::close(err[1]);
  in_fd_ = in[1];
  readers_.emplace_back([this, fd = rep[0]] { reader(fd, true); });
  // Only descriptor 3 is parsed as JSON; the program's stdout and stderr both end up in stderr_.
  readers_.emplace_back([this, fd = out[0]] { reader(fd, false); });
  readers_.emplace_back([this, fd = err[0]] { reader(fd, false); });
  if (opts.wait_ready && !wait_for([](const Json& j) { return j.value("ready", false); }, 30s)) {
    // No destructor runs for a constructor that throws: the program and the
    // reader threads end here, or their std::thread ends the process.
    const std::string text = stderr_text();
    stop();
    throw std::runtime_error("the desktop program did not become ready; stderr: " + text);
  }
}

DesktopApp::~DesktopApp() { stop(); }

// Works after a normal exit, a failed start or an earlier quit. The program must be gone before
// the joins, because the readers return only once the write ends of their pipes are closed.
void DesktopApp::stop() {
  if (pid_ > 0 && !exit_status_) {
    if (!quit(10s)) end_group(pid_);
  }
  if (pid_ > 0) ::kill(-pid_, SIGKILL);  // the webview's helper processes, if any remain
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
  for (auto& t : readers_) {
    if (t.joinable()) t.join();
  }
}

void DesktopApp::reader(int fd, bool report) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    auto n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    if (!report) {
      std::lock_guard lk(mu_);
      stderr_.append(chunk, std::size_t(n));
      continue;
    }
    buf.append(chunk, std::size_t(n));
    std::size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      Json j = Json::parse(buf.substr(0, nl), nullptr, false);
      if (j.is_discarded()) j = Json{{"unparsed", buf.substr(0, nl)}};
      buf.erase(0, nl + 1);
      std::lock_guard lk(mu_);
      lines_.push_back(std::move(j));
      cv_.notify_all();
    }
  }
  ::close(fd);
}

Json DesktopApp::request(Json req, std::chrono::milliseconds timeout) {
  int id;
  {
    std::lock_guard lk(mu_);
    // Ids start at 1, which leaves 0 free for the exit request in quit.
    id = ++next_id_;
  }
  req["id"] = id;
  std::string text = req.dump() + "\n";
  // A pipe may accept only part of a long request, so the rest is sent until nothing is left.
  for (std::size_t off = 0; off < text.size();) {
    auto n = ::write(in_fd_, text.data() + off, text.size() - off);
    if (n <= 0) return Json{{"error", "the program's input is closed"}};
    off += std::size_t(n);
  }
  auto got = wait_for([id](const Json& j) { return j.contains("id") && j["id"] == id; }, timeout);
  return got ? *got : Json{{"error", "no answer in time"}};
}

Json DesktopApp::js(const std::string& body, const std::string& window, std::chrono::milliseconds timeout) {
  return request({{"js", body}, {"window", window}}, timeout);
}

Json DesktopApp::eval(const std::string& body, const std::string& window, std::chrono::milliseconds timeout) {
  Json r = js(body, window, timeout);
  // EXPECT_TRUE records the failure without leaving the function, so the caller goes on with a
  // null value.
  EXPECT_TRUE(r.contains("ok")) << "script failed: " << r.dump() << "\n" << body;
  return r.value("ok", Json());
}

// Searches from the first line ever received, so an event that came before the call matches at
// once, and a second wait for the same event returns the same line. pred runs with mu_ held and
// must not call lines() or stderr_text(), which lock it again.
std::optional<Json> DesktopApp::wait_for(const std::function<bool(const Json&)>& pred,
                                         std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  std::size_t seen = 0;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; seen < lines_.size(); ++seen) {
      if (pred(lines_[seen])) return lines_[seen];
    }
    if (cv_.wait_until(lk, until) == std::cv_status::timeout) {
      // A line may have been stored just as the wait ran out, so the new ones are checked once
      // more.
      for (; seen < lines_.size(); ++seen) {
        if (pred(lines_[seen])) return lines_[seen];
      }
      return std::nullopt;
    }
  }
}

std::optional<Json> DesktopApp::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
  return wait_for([&](const Json& j) { return j.contains("event") && j["event"] == name; }, timeout);
}

std::vector<Json> DesktopApp::lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::optional<int> DesktopApp::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  auto st = wait_pid(pid_, timeout);
  // A child can be reaped only once, so its status is kept for later calls.
  if (st) exit_status_ = st;
  return st;
}

std::string DesktopApp::stderr_text() const {
  std::lock_guard lk(mu_);
  return stderr_;
}

std::optional<int> DesktopApp::terminate(int sig, std::chrono::milliseconds timeout) {
  // Once the program is reaped its pid may belong to another process, so no signal is sent.
  if (exit_status_) return exit_status_;
  ::kill(pid_, sig);
  return wait_exit(timeout);
}

std::optional<int> DesktopApp::quit(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  std::string text = Json{{"id", 0}, {"exit", 0}}.dump() + "\n";
  (void)!::write(in_fd_, text.data(), text.size());
  return wait_exit(timeout);
}

}  // namespace nuvra::test
