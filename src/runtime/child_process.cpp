/*
 * Starts programs with posix_spawn, tracks them until they are reaped, and ends them by process
 * group. A pid enters a process-wide, mutex-guarded set when its spawn succeeds and leaves it when
 * try_wait or wait reaps it; end_child_processes kills the groups still in the set and makes later
 * spawns fail. Each child leads a group whose id is its pid, and that number is reserved only
 * until reaping, so signals go out before waitpid, not after. run_captured builds on this,
 * draining both pipes under one deadline.
 */
#include "runtime/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "runtime/child_process_testing.h"

extern char** environ;

namespace nuvra::rt {

namespace {

std::string errno_text(int e) { return std::string(strerror(e)); }

// Children spawned and not yet reaped: their pids are their groups.
struct LiveChildren {
  std::mutex mu;
  std::set<pid_t> pids;
  bool ended = false;
};

LiveChildren& live_children() {
  static auto* live = new LiveChildren;  // never destroyed: children end during exit
  return *live;
}

void forget_child(pid_t pid) {
  auto& live = live_children();
  std::lock_guard lk(live.mu);
  live.pids.erase(pid);
}

// A small owner of the spawn attributes so every early return cleans up.
struct SpawnParts {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnParts() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnParts() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

// The exit code means nothing unless the child exited: a raw status of 9, death by SIGKILL, has 0
// in its exit-code bits and would otherwise count as success.
bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

// On Linux raw 256 gives "exit status: 1", raw 9 gives "signal: 9 (SIGKILL)", and raw 137, which
// is 128 + 9, adds " (core dumped)".
std::string ExitStatus::describe() const {
  if (WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    int sig = WTERMSIG(raw);
    const char* abbrev = sigabbrev_np(sig);
    std::string text = "signal: " + std::to_string(sig);
    if (abbrev) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(raw)) text += " (core dumped)";
    return text;
  }
  return "unknown status " + std::to_string(raw);
}

Expected<Child, std::string> Child::spawn(const SpawnOptions& opts) {
  Pipe in_pipe, out_pipe, err_pipe;
  for (auto [mode, pipe] : {std::pair{opts.in, &in_pipe}, {opts.out, &out_pipe}, {opts.err, &err_pipe}}) {
    if (mode != Stdio::Pipe) continue;
    auto made = make_pipe();
    if (!made) return make_unexpected(errno_text(made.error()));
    *pipe = std::move(*made);
  }

  SpawnParts parts;
  auto* fa = &parts.actions;
  auto wire = [&](Stdio mode, int target, int child_end) {
    switch (mode) {
      case Stdio::Pipe: posix_spawn_file_actions_adddup2(fa, child_end, target); break;
      case Stdio::Null:
        posix_spawn_file_actions_addopen(fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Inherit: break;
    }
  };
  wire(opts.in, 0, in_pipe.read.get());
  wire(opts.out, 1, out_pipe.write.get());
  wire(opts.err, 2, err_pipe.write.get());
  // Nothing of the program's beyond the three standard streams reaches the child.
  posix_spawn_file_actions_addclosefrom_np(fa, 3);
  // File actions run in the order added, so the dup2 calls copy the pipe ends before closefrom
  // closes the originals. The chdir comes before the exec, so a relative program path is resolved
  // from cwd.
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(fa, opts.cwd.c_str());

  // Ignored signals and the blocked mask survive an exec, so both are put back explicitly.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&parts.attr, &all);
  posix_spawnattr_setsigmask(&parts.attr, &none);
  // Group 0 means a new group whose id is the child's pid, which lets kill(-pid) reach the child
  // and whatever it started that stayed in the group.
  posix_spawnattr_setpgroup(&parts.attr, 0);
  posix_spawnattr_setflags(&parts.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(opts.program.c_str()));
  for (const auto& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (opts.env) {
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  auto& live = live_children();
  // The lock spans the ended check, the spawn and the insert, so end_child_processes either finds
  // this pid in the set or has already set ended. Releasing it in between could let a child start
  // and miss the final kill.
  std::unique_lock lk(live.mu);
  if (live.ended) return make_unexpected(std::string("the program is ending"));
  int rc = ::posix_spawn(&pid, opts.program.c_str(), fa, &parts.attr, argv.data(), env);
  if (rc == 0) live.pids.insert(pid);
  lk.unlock();
  if (rc != 0) return make_unexpected(errno_text(rc));
  Child c;
  c.pid_ = pid;
  // Only the parent's ends move out. If the parent kept a write end of the child's stdout or
  // stderr, reading that stream would never reach end of file.
  c.in_ = std::move(in_pipe.write);
  c.out_ = std::move(out_pipe.read);
  c.err_ = std::move(err_pipe.read);
  return c;  // the child's ends close here
}

Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0 && !reaped_) kill_and_reap();
    pid_ = o.pid_;
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    reaped_ = o.reaped_;
    status_ = o.status_;
    // A pid of -1 keeps the moved-from object's destructor from killing the child it gave away.
    o.pid_ = -1;
    o.reaped_ = false;
    o.status_.reset();
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) kill_and_reap();
}

int Child::take_stdin() { return in_.release(); }
int Child::take_stdout() { return out_.release(); }
int Child::take_stderr() { return err_.release(); }
void Child::close_stdin() { in_.reset(); }

Expected<bool, int> Child::exited_unreaped() const {
  if (reaped_) return true;
  // Zeroed because si_pid stays 0 when WNOHANG finds the child still running. WNOWAIT leaves an
  // exited child for a later waitpid.
  siginfo_t info{};
  const int r =
      retry_on_eintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT); });
  if (r < 0) return make_unexpected(errno);
  return info.si_pid != 0;
}

Expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
  if (reaped_) return status_;
  int st = 0;
  const pid_t r = retry_on_eintr([&] { return ::waitpid(pid_, &st, WNOHANG); });
  if (r < 0) return make_unexpected(errno_text(errno));
  if (r == 0) return std::optional<ExitStatus>{};
  // The pid may be reused from now on, so it leaves the kill set and reaped_ stops later signals.
  forget_child(pid_);
  reaped_ = true;
  status_ = ExitStatus{st};
  return status_;
}

Expected<ExitStatus, std::string> Child::wait() {
  if (reaped_) return *status_;
  int st = 0;
  const pid_t r = retry_on_eintr([&] { return ::waitpid(pid_, &st, 0); });
  if (r < 0) return make_unexpected(errno_text(errno));
  forget_child(pid_);
  reaped_ = true;
  status_ = ExitStatus{st};
  return *status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
  // A pidfd would avoid polling; a short poll keeps this portable and cheap.
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Sleeps run 1, 2, 4, 8, 16 and then 32 ms, since doubling stops once the step reaches 20 or
  // more. The status is checked before the deadline, so a zero limit still gets one look.
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    auto r = try_wait();
    // A waitpid error comes back as nullopt too, just like a child still running.
    if (!r) return std::nullopt;
    if (*r) return **r;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(step);
    if (step < std::chrono::milliseconds(20)) step *= 2;
  }
}

void Child::signal_group(int sig) const {
  // Without the first test the default pid_ of -1 would be negated to 1 and name an unrelated
  // process.
  if (pid_ <= 0 || reaped_) return;  // a reaped pid may belong to someone else now
  ::kill(-pid_, sig);
}

ExitStatus Child::kill_and_reap() {
  if (reaped_) return *status_;
  signal_group(SIGKILL);
  auto r = wait();
  // If waitpid fails, the raw value 9 is returned, which describe() prints as "signal: 9
  // (SIGKILL)".
  return r ? *r : ExitStatus{SIGKILL};
}

namespace {

// Waits until every process of `exits` (pidfds) has exited, at most `limit`.
// A pidfd opened after its child was reaped may name a stranger: only a
// process still waitable as our child is waited for.
void wait_for_exits(std::vector<Fd>& exits, std::chrono::milliseconds limit) {
  std::vector<pollfd> running;
  for (const Fd& fd : exits) {
    siginfo_t info{};
    const int r = retry_on_eintr(
        [&] { return ::waitid(P_PIDFD, static_cast<id_t>(fd.get()), &info, WEXITED | WNOHANG | WNOWAIT); });
    // A result of 0 with si_pid 0 means our child, still running. One already reaped fails the
    // call and is left out.
    if (r == 0 && info.si_pid == 0) running.push_back({fd.get(), POLLIN, 0});
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!running.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const int n = retry_on_eintr([&] { return ::poll(running.data(), running.size(), int(left.count())); });
    if (n <= 0) return;
    // A pidfd turns readable when its process exits, so entries with an event are done; the rest
    // are polled again with the time left.
    std::erase_if(running, [](const pollfd& p) { return p.revents != 0; });
  }
}

}  // namespace

void end_child_processes() {
  std::vector<Fd> exits;
  {
    // Held only for the marking and the kills, so threads reaping their children can get through
    // forget_child during the wait.
    auto& live = live_children();
    std::lock_guard lk(live.mu);
    live.ended = true;
    for (pid_t pid : live.pids) {
      // Debian 12's C library declares pidfd_open without C linkage: the system call itself.
      if (Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); fd) exits.push_back(std::move(fd));
      ::kill(-pid, SIGKILL);
    }
  }
  // Killed is not yet gone: a tool still running could create a file after
  // the end has removed what it wrote.
  wait_for_exits(exits, kEndWait);
}

void allow_children_again_for_tests() {
  auto& live = live_children();
  std::lock_guard lk(live.mu);
  live.ended = false;
}

Expected<CapturedRun, std::string> run_captured(const SpawnOptions& opts, std::chrono::milliseconds time_limit,
                                                std::size_t max_output) {
  SpawnOptions o = opts;
  o.out = Stdio::Pipe;
  o.err = Stdio::Pipe;
  auto child = Child::spawn(o);
  if (!child) return make_unexpected(child.error());
  CapturedRun run;
  int out = child->stdout_fd(), err = child->stderr_fd();
  auto deadline = std::chrono::steady_clock::now() + time_limit;
  bool group_killed = false;
  char buf[65536];
  while (out >= 0 || err >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd fds[2];
    int n = 0;
    if (out >= 0) fds[n++] = {out, POLLIN, 0};
    if (err >= 0) fds[n++] = {err, POLLIN, 0};
    // At most 50 ms, so that a silent pipe still lets the loop notice that the child has exited.
    const int wait_ms = static_cast<int>(std::min<long long>(left.count(), 50));
    const int pr = retry_on_eintr([&] { return ::poll(fds, n, wait_ms); });
    if (pr < 0) break;
    if (!group_killed) {
      // The child gone but a pipe still open: something it started holds it.
      // The unreaped child keeps its group id ours, so the group can be ended.
      if (auto exited = child->exited_unreaped(); exited && *exited) {
        child->signal_group(SIGKILL);
        group_killed = true;
      }
    }
    if (pr <= 0) continue;
    for (int i = 0; i < n && pr > 0; ++i) {
      // A hang-up is read as well: bytes left in the pipe come out first, then a read of 0 marks
      // the end.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = retry_on_eintr([&] { return ::read(fds[i].fd, buf, sizeof buf); });
      if (got < 0 && errno == EAGAIN) continue;
      std::string& sink = fds[i].fd == out ? run.out : run.err;
      if (got <= 0) {
        (fds[i].fd == out ? out : err) = -1;
        continue;
      }
      // With a bound of 1000, a first read of 65536 bytes keeps 1000; later reads find room 0 and
      // keep nothing, yet still empty the pipe.
      std::size_t room = max_output > sink.size() ? max_output - sink.size() : 0;
      sink.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
    }
  }
  if (run.timed_out) {
    run.status = child->kill_and_reap();
    return run;
  }
  // Both streams ended; the child normally exits right after.
  for (;;) {
    // The same deadline goes on counting, for a child that closes its streams but keeps running.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      run.status = child->kill_and_reap();
      return run;
    }
    if (auto st = child->wait_for(std::min(left, std::chrono::milliseconds(1000)))) {
      run.status = *st;
      return run;
    }
  }
}

}  // namespace nuvra::rt
