// For a benchmark that starts servers and writes large files: a process,
// forked before any thread exists, that ends the process groups of the
// children the benchmark started and removes its temporary folder once the
// benchmark is gone, however it ended (a signal, SIGKILL included). It
// learns of the end from a pipe that only the benchmark holds open.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

namespace nuvra::bench {

class CleanupGuard {
 public:
  explicit CleanupGuard(const std::filesystem::path& dir) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[1]);
      guard(fds[0], dir);
    }
    ::close(fds[0]);
    if (pid_ < 0) {
      ::close(fds[1]);
      return;
    }
    pipe_ = fds[1];
  }
  // The normal end: the guard removes what is left and is reaped.
  ~CleanupGuard() {
    if (pipe_ >= 0) ::close(pipe_);
    if (pid_ > 0) {
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  CleanupGuard(const CleanupGuard&) = delete;
  CleanupGuard& operator=(const CleanupGuard&) = delete;

  // A child's process group that the guard ends if this process does not.
  void watch(pid_t group) { note('+', group); }
  // Reaped: the id may soon be someone else's.
  void release(pid_t group) { note('-', group); }

 private:
  struct Note {
    char op;
    pid_t group;
  };
  void note(char op, pid_t group) {
    const Note n{op, group};
    if (pipe_ >= 0) (void)!::write(pipe_, &n, sizeof n);  // smaller than PIPE_BUF: whole or not at all
  }

  static bool gone(const std::set<pid_t>& groups) {
    for (pid_t g : groups) {
      if (::kill(-g, 0) == 0 || errno != ESRCH) return false;
    }
    return true;
  }
  static void wait_gone(const std::set<pid_t>& groups, int tries) {
    const timespec tick{0, 20'000'000};
    for (int i = 0; i < tries && !gone(groups); ++i) ::nanosleep(&tick, nullptr);
  }

  [[noreturn]] static void guard(int in, const std::filesystem::path& dir) {
    // Out of the benchmark's process group, deaf to the signals that end it:
    // what ends the benchmark must leave the guard to clean up.
    ::setpgid(0, 0);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(s, SIG_IGN);
    std::set<pid_t> groups;
    for (;;) {
      Note n{};
      const ssize_t got = ::read(in, &n, sizeof n);
      if (got < 0 && errno == EINTR) continue;
      if (got != ssize_t(sizeof n)) break;  // the benchmark is gone
      if (n.op == '+') groups.insert(n.group);
      if (n.op == '-') groups.erase(n.group);
    }
    if (!groups.empty()) {
      for (pid_t g : groups) ::kill(-g, SIGTERM);
      wait_gone(groups, 250);
      for (pid_t g : groups) ::kill(-g, SIGKILL);
      wait_gone(groups, 250);  // until whoever inherited them has reaped them
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int pipe_ = -1;
};

}  // namespace nuvra::bench
