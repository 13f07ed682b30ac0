// The process guard of the benchmarks (support/process_guard.h): a guarded
// program killed outright leaves neither what it started (in a session of
// its own, as Xvfb and a session bus are) nor its temporary folder, and the
// guard exits with the program's status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/process_guard.h"
#include "support/temp_dir.h"

extern char** environ;

namespace nuvra::test {
namespace {

// The guarded program: starts a lasting process of its own session, writes
// into its temporary folder, reports both and dies by SIGKILL.
[[noreturn]] void guarded_program(int report) {
  run_under_guard();
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  char sleep_path[] = "/bin/sleep", seconds[] = "300";
  char* argv[] = {sleep_path, seconds, nullptr};
  pid_t lasting = -1;
  if (posix_spawn(&lasting, sleep_path, nullptr, &attr, argv, environ) != 0) ::_exit(1);
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  write_file(folder / "work" / "left", "x");
  const std::string line = std::to_string(lasting) + " " + folder.string() + "\n";
  (void)!::write(report, line.data(), line.size());
  ::raise(SIGKILL);
  ::_exit(1);
}

TEST(SupportProcessGuard, AProgramKilledOutrightLeavesNothingBehind) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t guard = ::fork();
  ASSERT_GE(guard, 0);
  if (guard == 0) {
    ::close(report[0]);
    guarded_program(report[1]);
  }
  ::close(report[1]);
  std::string line;
  char c;
  while (::read(report[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(report[0]);
  const auto space = line.find(' ');
  ASSERT_NE(space, std::string::npos) << "the guarded program reported nothing";
  const pid_t lasting = std::stoi(line.substr(0, space));
  const std::filesystem::path folder = line.substr(space + 1);
  EXPECT_EQ(folder.parent_path(), std::filesystem::temp_directory_path());

  int status = 0;
  ASSERT_EQ(::waitpid(guard, &status, 0), guard);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGKILL);
  // Ended and reaped by the guard: no such process is left.
  EXPECT_EQ(::kill(lasting, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
}

}  // namespace
}  // namespace nuvra::test
