// Child processes for external tools (FFmpeg, ffprobe, the renderer worker).
// Started with posix_spawn from an argument vector, never through a shell, in
// a process group of their own, with default signal dispositions, an empty
// signal mask and no descriptors inherited beyond the three standard ones.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "runtime/expected.h"
#include "runtime/fd.h"

namespace nuvra::rt {

enum class Stdio { Null, Pipe, Inherit };

struct SpawnOptions {
  std::string program;            // path of the executable; never looked up on PATH
  std::vector<std::string> args;  // argv[1..]; argv[0] is `program`
  // nullopt inherits the program's environment; a value (empty included)
  // replaces it with exactly these "NAME=value" entries.
  std::optional<std::vector<std::string>> env;
  std::string cwd;  // empty: the program's working folder
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
};

// How a child ended, as waitpid reported it.
struct ExitStatus {
  int raw = 0;
  bool success() const;  // exited with status 0
  // "exit status: 1", "signal: 9 (SIGKILL)", "... (core dumped)".
  std::string describe() const;
};

// One running or finished child. Move-only. Destroying a child that has not
// been reaped kills its process group and reaps it, so no zombie is left.
class Child {
 public:
  // Fails with the system's description of the error (strerror text).
  static Expected<Child, std::string> spawn(const SpawnOptions& opts);

  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // The parent's ends of the pipes (-1 when not piped). take_* hands the
  // descriptor over to the caller, who then closes it.
  int stdin_fd() const { return in_.get(); }
  int stdout_fd() const { return out_.get(); }
  int stderr_fd() const { return err_.get(); }
  int take_stdin();
  int take_stdout();
  int take_stderr();
  void close_stdin();

  // Whether the child has exited, without reaping it: until it is reaped its
  // process group id stays reserved, so what it left running (holding its
  // pipes open) can still be signalled. The errno when it cannot be told.
  Expected<bool, int> exited_unreaped() const;
  // Non-blocking: the status once the child has exited, nullopt while it runs,
  // or the waitpid error text.
  Expected<std::optional<ExitStatus>, std::string> try_wait();
  // Blocks until the child exits (EINTR retried).
  Expected<ExitStatus, std::string> wait();
  // Waits at most `limit`; nullopt when the child is still running then.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);

  // Signals the whole process group (the child and anything it started).
  // Harmless once the group is gone.
  void signal_group(int sig) const;
  // SIGKILL to the group, then reaps the child.
  ExitStatus kill_and_reap();

  bool reaped() const { return reaped_; }

 private:
  pid_t pid_ = -1;
  Fd in_, out_, err_;
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
};

// The program's end: SIGKILL to the process group of every child not yet
// reaped, so no tool outlives the program, and a wait (at most kEndWait)
// until each of those children has exited; children asked for afterwards
// are refused.
inline constexpr std::chrono::milliseconds kEndWait{2000};
void end_child_processes();

// Runs a child to its end and collects both output streams (each bounded by
// `max_output` bytes; the rest is read and dropped so the child never blocks).
// On `time_limit` the group is killed and reaped and `timed_out` is set.
struct CapturedRun {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;
};
Expected<CapturedRun, std::string> run_captured(const SpawnOptions& opts, std::chrono::milliseconds time_limit,
                                                std::size_t max_output = 16 << 20);

}  // namespace nuvra::rt
