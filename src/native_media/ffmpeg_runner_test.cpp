/*
 * Checks the FFmpeg runner from its smallest part outwards: the progress-line parser on plain
 * strings, the standard-error reader on a real pipe, the argument builders, then whole runs. The
 * runs start small shell scripts in place of FFmpeg, so exit status, output, processes left
 * running and idle time are all under the test's control. Scripts write their pids to files in the
 * fixture's directory, which lets a test wait until a process exists and later check that it was
 * killed and reaped. The fixture's cancel flag is shared between the test and the run it starts.
 */
#include "native_media/ffmpeg_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <new>
#include <thread>

#include "support/temp_dir.h"

namespace nuvra::native_media {
namespace {

using namespace std::chrono_literals;

// The rejected values each reach a different check. Twenty nines overflow the 64-bit integer,
// "12x" leaves a character unread, and "+-5" has a second sign after the one plus the parser
// strips. In "  out_time_us = 5" the outer blanks are trimmed but the key keeps its trailing
// space, so it matches neither accepted name.
TEST(FfmpegProgressLine, OnlyOutputTimesInMicrosecondsGiveAValue) {
  struct Case {
    const char* line;
    std::optional<double> seconds;
  } cases[] = {
      {"out_time_us=1500000", 1.5},
      {"out_time_ms=1500000", 1.5},  // FFmpeg writes microseconds under both keys
      {"  out_time_us=250000  ", 0.25},
      {"out_time_us= +42", 0.000042},
      {"out_time_us=0", 0.0},
      {"out_time_us=N/A", std::nullopt},
      {"out_time_us=-40", std::nullopt},
      {"out_time_us=", std::nullopt},
      {"out_time_us=+", std::nullopt},
      {"out_time_us=+-5", std::nullopt},
      {"out_time_us=12x", std::nullopt},
      {"out_time_us=99999999999999999999", std::nullopt},
      {"  out_time_us = 5", std::nullopt},
      {"out_time= 00:00:01.000000", std::nullopt},
      {"frame=12", std::nullopt},
      {"out_time_us", std::nullopt},
  };
  for (const auto& c : cases) {
    // Exact equality is sound here: the count and 1,000,000 are both exact doubles, so the
    // quotient rounds to the same value as the literal.
    EXPECT_EQ(parse_ffmpeg_progress_line(c.line), c.seconds) << c.line;
  }
}

// Feeds `text` through a pipe to the standard-error reader.
struct StderrRead {
  std::string kept;
  std::vector<double> progress;
};
// The text is written from a second thread because a pipe holds only a limited amount: writing a
// long text before reading would block for ever. Closing the write end is what lets the reader see
// the end and return; the reader closes the other end itself.
StderrRead read_through_pipe(const std::string& text) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(fds[1], text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += std::size_t(n);
    }
    ::close(fds[1]);
  });
  // Progress values are pushed on the calling thread, so the vector needs no lock.
  StderrRead r;
  r.kept = read_ffmpeg_stderr(fds[0], [&](double v) { r.progress.push_back(v); });
  writer.join();
  return r;
}

// "  out_time_us = 5" gives no value, yet is dropped from the error text because its key is
// trimmed before the lookup. The scale error stays: what precedes its first "=" is a whole phrase,
// not a known key. The carriage return is removed.
TEST(FfmpegStderr, ProgressBlocksAreNotErrorTextButQuotedExpressionsAre) {
  auto r = read_through_pipe(
      "frame=10\nfps=0.0\nstream_0_0_q=-1.0\nbitrate=  64.0kbits/s\ntotal_size=100\n"
      "out_time_us=400000\nout_time_ms=400000\nout_time=00:00:00.400000\ndup_frames=0\ndrop_frames=0\n"
      "speed=  12x\nprogress=continue\n"
      "  out_time_us = 5\n"
      "\n   \n"
      "[Parsed_scale_0 @ 0x1] Error when evaluating the expression 'w=foo'\r\n"
      "Invalid argument\n"
      "out_time_us=900000\nprogress=end\n"
      "last line without newline");
  EXPECT_EQ(r.kept,
            "[Parsed_scale_0 @ 0x1] Error when evaluating the expression 'w=foo'\nInvalid argument\n"
            "last line without newline");
  // 0.4 comes twice because both microsecond keys of one block are reported.
  EXPECT_EQ(r.progress, (std::vector<double>{0.4, 0.4, 0.9}));
}

// Each line beyond the eighth pushes out the oldest, so 12 lines leave 5 to 12. Trimming serves
// only to classify a line; the kept text retains its indentation.
TEST(FfmpegStderr, KeepsTheLastEightLinesUntrimmed) {
  std::string text;
  for (int i = 1; i <= 12; ++i) text += "  error " + std::to_string(i) + "\n";
  EXPECT_EQ(read_through_pipe(text).kept,
            "  error 5\n  error 6\n  error 7\n  error 8\n  error 9\n  error 10\n  error 11\n  error 12");
}

TEST(FfmpegStderr, ALineThatIsNotUtf8EndsCollectionButThePipeIsReadToItsEnd) {
  // Far more than a pipe holds after the bad line: the writer only finishes
  // when the reader keeps draining.
  std::string text = "first error\nbad \xff\xfe line\nlater error\n";
  for (int i = 0; i < 20000; ++i) text += "more output after the bad line " + std::to_string(i) + "\n";
  text += "out_time_us=2000000\n";
  auto r = read_through_pipe(text);
  EXPECT_EQ(r.kept, "first error");
  EXPECT_EQ(r.progress, (std::vector<double>{2.0}));
}

// The cut is at 65,536 bytes, so with "\nnext" the result stays below 70,000. The line after the
// long one must still come through separately.
TEST(FfmpegStderr, AnOverlongLineIsCutNotHeldWhole) {
  std::string line(200000, 'x');
  auto r = read_through_pipe(line + "\nnext\n");
  ASSERT_FALSE(r.kept.empty());
  EXPECT_LT(r.kept.size(), 70000u);
  EXPECT_EQ(r.kept.substr(r.kept.size() - 5), "\nnext");
}

TEST(FfmpegArgs, BaseArgumentsThenTheSourceRestrictionAndTheSource) {
  auto args = ffmpeg_source_args("/w/k.src");
  // Eight base arguments, two for the format restriction, "-i" and the source.
  ASSERT_EQ(args.size(), 12u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 8),
            (std::vector<std::string>{"-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-progress", "pipe:2",
                                      "-nostats"}));
  EXPECT_EQ(args[8], "-format_whitelist");
  EXPECT_EQ(args[10], "-i");
  EXPECT_EQ(args[11], "/w/k.src");
  EXPECT_EQ(to_arg_vec({"-an", "-sn"}), (std::vector<std::string>{"-an", "-sn"}));
}

// ---- the runner against small shell scripts standing in for FFmpeg

class FfmpegRunner : public ::testing::Test {
 protected:
  test::TempDir dir{"nuvra-runner"};

  std::filesystem::path script(const std::string& body) {
    // A fresh number per script lets one test create several without overwriting an earlier one.
    auto p = dir / ("fake-ffmpeg-" + std::to_string(++n_));
    test::write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::filesystem::path pid_file(const std::string& name = "pid") { return dir / name; }

  // The pid a script wrote, once it is there.
  pid_t wait_pid(const std::filesystem::path& file) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      std::ifstream in(file);
      long pid = 0;
      // The shell creates the file before echo fills it, so an empty file counts as not ready and
      // is read again.
      if (in >> pid && pid > 0) return pid_t(pid);
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }
  // Gone for good: not running and not a zombie either.
  static bool gone(pid_t pid) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      // Signal 0 still succeeds on a zombie; ESRCH comes only after the process is reaped. An
      // orphaned grandchild is reaped by another process in its own time, hence the polling.
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  FfmpegRunOutcome run(const std::filesystem::path& program, std::vector<double>* progress = nullptr,
                       std::chrono::milliseconds stall = kFfmpegStallLimit) {
    return run_ffmpeg_child(
        program, {}, drain_pipe,
        [&](double v) {
          if (progress) progress->push_back(v);
        },
        cancel, stall);
  }

  std::atomic<bool> cancel{false};
  int n_ = 0;
};

TEST_F(FfmpegRunner, FailureTextsComeFromStandardErrorOrTheExitStatus) {
  std::string twelve;
  for (int i = 1; i <= 12; ++i) twelve += "echo 'error line " + std::to_string(i) + "' >&2\n";
  std::string thousand(1000, 'e');
  // Three bytes replace three, leaving 1000 bytes but 999 characters. The 400-character limit
  // therefore keeps 401 bytes, the length expected below.
  thousand.replace(0, 3, "\xc3\xa9z");  // a two-byte character counts as one
  struct Case {
    std::string body;
    std::string text;
  } cases[] = {
      {twelve + "exit 1\n",
       "error line 5\nerror line 6\nerror line 7\nerror line 8\nerror line 9\nerror line 10\nerror line 11\n"
       "error line 12"},
      {"printf '%s\\n' '" + thousand + "' >&2\nexit 1\n", thousand.substr(0, 401)},
      {"exit 1\n", "FFmpeg exited with exit status: 1"},
      {"echo 'frame=1' >&2; echo 'progress=end' >&2; exit 3\n", "FFmpeg exited with exit status: 3"},
      {"kill -9 $$\n", "FFmpeg exited with signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    auto out = run(script(c.body));
    EXPECT_TRUE(out.is_failed()) << c.body;
    EXPECT_EQ(out.text, c.text) << c.body;
  }
}

TEST_F(FfmpegRunner, AMissingProgramCannotStart) {
  // Spawning itself reports the error, so the run returns before any reader thread exists.
  auto out = run(dir / "no-such-ffmpeg");
  EXPECT_TRUE(out.is_failed());
  EXPECT_EQ(out.text, "FFmpeg could not start: No such file or directory");
}

TEST_F(FfmpegRunner, FinishesWithEveryProgressValueInOrderAndAllOfStandardOutput) {
  auto program = script(
      "echo 'out_time_us=100000' >&2\n"
      "head -c 1000000 /dev/zero\n"
      "echo 'out_time_ms=200000' >&2\n"
      "echo 'warning that is not kept on success' >&2\n"
      "echo 'out_time_us=300000' >&2\n"
      "exit 0\n");
  std::vector<double> progress;
  // Written on the output reader's thread and read after the run has joined it, so a plain integer
  // is enough.
  std::size_t bytes = 0;
  auto out = run_ffmpeg_child(
      program, {"-i", "a b.mp4"},
      [&](int fd) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes += std::size_t(n);
        ::close(fd);
      },
      [&](double v) { progress.push_back(v); }, cancel);
  EXPECT_TRUE(out.is_finished()) << out.text;
  EXPECT_EQ(bytes, 1000000u);
  // The script may exit before the last value is polled; the run forwards what is still queued
  // after joining the readers.
  EXPECT_EQ(progress, (std::vector<double>{0.1, 0.2, 0.3}));
}

TEST_F(FfmpegRunner, ArgumentsReachTheProgramAsSeparateStringsWithoutAShell) {
  // Exit status 1 is deliberate: the echoed arguments come back as failure text, which a
  // successful run does not return.
  auto program = script("for a in \"$@\"; do echo \"[$a]\" >&2; done; exit 1\n");
  auto out = run_ffmpeg_child(
      program, {"a b", "$(touch x)", ";", "*"}, drain_pipe, [](double) {}, cancel);
  EXPECT_EQ(out.text, "[a b]\n[$(touch x)]\n[;]\n[*]");
}

TEST_F(FfmpegRunner, CancelKillsTheChildAndWhatItStartedAndReapsIt) {
  auto pids = pid_file();
  auto program = script("echo $$ > '" + pids.string() + "'\nsleep 1000 &\necho $! > '" +
                        pid_file("grandchild").string() + "'\nwhile :; do sleep 1; done\n");
  std::thread canceller([&] {
    // Waiting for the grandchild's pid ensures that both processes exist when the cancel arrives.
    wait_pid(pid_file("grandchild"));
    cancel = true;
  });
  auto out = run(program);
  canceller.join();
  EXPECT_TRUE(out.is_cancelled());
  EXPECT_TRUE(gone(wait_pid(pids)));
  EXPECT_TRUE(gone(wait_pid(pid_file("grandchild"))));
}

// A reader that runs out of memory does not end the program from its
// thread: the run throws to its caller, the child killed and reaped.
TEST_F(FfmpegRunner, WhatAReaderThrowsReachesTheCaller) {
  auto program = script("echo $$ > '" + pid_file().string() + "'\nhead -c 1000000 /dev/zero\nexit 0\n");
  auto out_of_memory = [](int fd) {
    ::close(fd);
    throw std::bad_alloc();
  };
  // The script could still end with status 0, but the stored exception is rethrown before any
  // outcome is returned.
  EXPECT_THROW(run_ffmpeg_child(
                   program, {}, out_of_memory, [](double) {}, cancel),
               std::bad_alloc);
  EXPECT_TRUE(gone(wait_pid(pid_file())));
}

TEST_F(FfmpegRunner, CancelWinsOverAnExitStatus) {
  // Each polling pass reads the flag before the exit status, so even a child that has already
  // exited yields a cancelled run.
  cancel = true;
  EXPECT_TRUE(run(script("exit 0\n")).is_cancelled());
}

TEST_F(FfmpegRunner, AGrandchildHoldingThePipesDoesNotKeepTheRunAlive) {
  // The child exits at once; what it left behind would keep both pipes open.
  auto program = script("sleep 1000 &\necho $! > '" + pid_file().string() + "'\necho 'broken' >&2\nexit 1\n");
  auto out = run(program);
  EXPECT_EQ(out.text, "broken");
  EXPECT_TRUE(gone(wait_pid(pid_file())));
}

TEST_F(FfmpegRunner, AChildWhoseOutputTimeStopsIsEndedAfterTheStallLimit) {
  // Reports a time once, then waits without using the processor.
  auto program = script("echo $$ > '" + pid_file().string() + "'\necho 'out_time_us=500000' >&2\nexec sleep 1000\n");
  std::vector<double> progress;
  auto out = run(program, &progress, 1000ms);
  EXPECT_EQ(out.text, "FFmpeg made no progress for 1 s");
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(gone(wait_pid(pid_file())));
}

TEST_F(FfmpegRunner, AChildThatWorksWithoutReportingIsNotStalled) {
  // Like a sprite run: busy, but no output time until the very end.
  auto program =
      script("end=$(( $(date +%s) + 4 ))\nwhile [ $(date +%s) -lt $end ]; do :; done\necho 'out_time_us=1' >&2\n");
  // The loop spins for three to four seconds, beyond the 2 s limit. Processor time is sampled
  // every 500 ms (a quarter of the limit), and each rise restarts the stall clock.
  auto out = run(program, nullptr, 2000ms);
  EXPECT_TRUE(out.is_finished()) << out.text;
}

}  // namespace
}  // namespace nuvra::native_media
