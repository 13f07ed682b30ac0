/*
 * Runs real /bin/sh scripts and checks their statuses, their output, what they inherit and what is
 * left running afterwards. Some scripts start a background sleep as a grandchild and print its pid
 * through $!, so the test can follow it in /proc. The refusal set by end_child_processes is shared
 * by the whole test process, so the test that causes it also lifts it.
 */
#include "runtime/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "runtime/child_process_testing.h"

namespace nuvra::rt {
namespace {

using namespace std::chrono_literals;

// The other options keep their defaults: stdin from /dev/null, stdout and stderr piped.
SpawnOptions sh(const std::string& script) { return SpawnOptions{"/bin/sh", {"-c", script}}; }

// Until a killed process is gone, or a zombie left for whichever init adopted it.
void wait_until_gone(pid_t pid) {
  for (;;) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return;
    char state = 0;
    // Skips the pid and the name in parentheses. Starred conversions are not counted, so 1 means
    // the state letter was read.
    int got = std::fscanf(f, "%*d (%*[^)]) %c", &state);
    std::fclose(f);
    if (got == 1 && (state == 'Z' || state == 'X')) return;
    std::this_thread::sleep_for(5ms);
  }
}

TEST(ChildProcess, StatusesAreDescribedAsTheToolsReport) {
  struct Case {
    const char* script;
    bool success;
    const char* text;
  } cases[] = {
      {"exit 0", true, "exit status: 0"},
      {"exit 1", false, "exit status: 1"},
      {"kill -9 $$", false, "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", false, "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    auto run = run_captured(sh(c.script), 10s);
    ASSERT_TRUE(run) << c.script;
    EXPECT_EQ(run->status.success(), c.success) << c.script;
    EXPECT_EQ(run->status.describe(), c.text) << c.script;
  }
}

TEST(ChildProcess, AMissingProgramIsTheSystemsDescription) {
  auto c = Child::spawn(SpawnOptions{"/nonexistent/ffmpeg", {}});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "No such file or directory");
}

TEST(ChildProcess, EnvironmentWorkingFolderAndStandardInputAreTheChildsOwn) {
  SpawnOptions o = sh("echo \"[$NUVRA_X][$HOME]\"; pwd; cat; echo end");
  // This list is the whole environment, so $HOME expands to nothing.
  o.env = std::vector<std::string>{"NUVRA_X=1"};
  o.cwd = "/tmp";
  auto run = run_captured(o, 10s);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "[1][]\n/tmp\nend\n");  // stdin is /dev/null, so cat ends at once
}

TEST(ChildProcess, SignalsAreDefaultAndUnblockedInTheChild) {
  // Ignore and block SIGTERM here: the child must still die of it.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  struct sigaction old {};
  sigaction(SIGTERM, &ign, &old);
  sigset_t set, oldset;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &oldset);
  // If the signal state were passed on, the shell would outlive its own SIGTERM and exit 0 after 5
  // seconds, inside the 10 s limit.
  auto run = run_captured(sh("kill -TERM $$; sleep 5"), 10s);
  // Restored before the assertion, which would leave the test early on failure.
  pthread_sigmask(SIG_SETMASK, &oldset, nullptr);
  sigaction(SIGTERM, &old, nullptr);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status.describe(), "signal: 15 (SIGTERM)");
}

TEST(ChildProcess, ATimeLimitKillsTheWholeGroupGrandchildrenIncluded) {
  // The grandchild keeps the pipes open; only a group kill ends the run.
  auto run = run_captured(sh("sleep 300 & echo $!; wait"), 300ms);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
  pid_t grandchild = std::stoi(run->out);
  wait_until_gone(grandchild);
}

TEST(ChildProcess, AGrandchildHoldingThePipesDoesNotHoldTheRun) {
  // The shell exits at once while sleep keeps both pipes open. The group kill that follows frees
  // them, and the status is still 0 because the shell had already exited.
  auto run = run_captured(sh("sleep 300 & echo started"), 60s);
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->timed_out);
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->out, "started\n");
}

TEST(ChildProcess, DroppingARunningChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto c = Child::spawn(sh("sleep 300"));
    ASSERT_TRUE(c);
    pid = c->pid();
  }
  // Reaped, so the pid no longer names a zombie of ours.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, TheProgramsEndKillsEveryGroupStillRunningAndStartsNoMore) {
  auto finished = Child::spawn(sh("exit 3"));
  ASSERT_TRUE(finished);
  // Reaped before the end, so it is no longer among the live children and its status 3 has to
  // survive.
  ASSERT_TRUE(finished->wait());
  auto a = Child::spawn(sh("sleep 300 & echo $!; wait"));
  auto b = Child::spawn(sh("sleep 300"));
  ASSERT_TRUE(a && b);
  // Reading the line first makes sure the grandchild exists and its pid is known before the kill.
  std::string line;
  char c;
  while (::read(a->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  const pid_t grandchild = std::stoi(line);

  end_child_processes();
  // Gone by the time the end returns (not yet reaped: that is their owners').
  for (Child* gone : {&*a, &*b}) {
    auto exited = gone->exited_unreaped();
    ASSERT_TRUE(exited);
    EXPECT_TRUE(*exited);
  }
  EXPECT_EQ(a->wait()->describe(), "signal: 9 (SIGKILL)");
  EXPECT_EQ(b->wait()->describe(), "signal: 9 (SIGKILL)");
  EXPECT_EQ(finished->wait()->describe(), "exit status: 3");
  // The grandchild went with its group.
  wait_until_gone(grandchild);
  auto late = Child::spawn(sh("true"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the program is ending");
  // Lifts the process-wide refusal; otherwise later tests in this process could start nothing.
  allow_children_again_for_tests();
  EXPECT_TRUE(Child::spawn(sh("true")));
}

TEST(ChildProcess, OutputBeyondTheBoundIsDrainedNotKept) {
  // 3,000,000 bytes are more than a pipe normally holds, so without draining, head would block and
  // "done" would never be written. Each stream has its own bound, so stderr comes through whole.
  auto run = run_captured(sh("head -c 3000000 /dev/zero; echo done >&2"), 30s, 1000);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->out.size(), 1000u);
  EXPECT_EQ(run->err, "done\n");
}

TEST(ChildProcess, PipedStandardInputReachesTheChild) {
  SpawnOptions o = sh("read line; echo \"got $line\"");
  o.in = Stdio::Pipe;
  auto c = Child::spawn(o);
  ASSERT_TRUE(c);
  ASSERT_EQ(::write(c->stdin_fd(), "hi\n", 3), 3);
  c->close_stdin();
  // Output is read to its end before wait(), since a child blocked on a full pipe would never
  // exit.
  char buf[64];
  std::string out;
  ssize_t n;
  while ((n = ::read(c->stdout_fd(), buf, sizeof buf)) > 0) out.append(buf, n);
  auto st = c->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
  EXPECT_EQ(out, "got hi\n");
}

}  // namespace
}  // namespace nuvra::rt
