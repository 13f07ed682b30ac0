#include "native_media/ffmpeg_runner.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "native_media/tools.h"
#include "runtime/child_process.h"
#include "runtime/fd.h"
#include "runtime/line_reader.h"
#include "runtime/text.h"

namespace nuvra::native_media {

namespace {

using Clock = std::chrono::steady_clock;

// A kept line is at most this long; FFmpeg's own lines are far shorter.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

// The unbounded channel from the standard-error thread to the polling thread.
struct ProgressQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<double> values;

  void push(double v) {
    {
      std::lock_guard lk(mu);
      values.push_back(v);
    }
    cv.notify_one();
  }
  std::deque<double> take_all() {
    std::lock_guard lk(mu);
    return std::exchange(values, {});
  }
  void wait_for(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, d, [&] { return !values.empty(); });
  }
};

std::string_view trim(std::string_view s) { return rt::trim_unicode_whitespace(s); }

// The keys of FFmpeg's "-progress" blocks. Other lines with "=" are errors
// (an option or filter expression quoted in the message).
bool is_progress_key(std::string_view key) {
  static constexpr std::string_view keys[] = {"frame",       "fps",         "bitrate",  "total_size",
                                              "out_time_us", "out_time_ms", "out_time", "dup_frames",
                                              "drop_frames", "speed",       "progress"};
  for (auto k : keys) {
    if (key == k) return true;
  }
  // stream_{file}_{stream}_q
  if (key.size() > 9 && key.substr(0, 7) == "stream_" && key.substr(key.size() - 2) == "_q") {
    for (char c : key.substr(7, key.size() - 9)) {
      if (!(c == '_' || (c >= '0' && c <= '9'))) return false;
    }
    return true;
  }
  return false;
}

// User plus system CPU time of a process, in clock ticks.
std::optional<unsigned long long> cpu_ticks(pid_t pid) {
  // The kernel's own file (its size reads as 0): beneath /proc, through no link.
  auto text = rt::read_checked("/proc", std::to_string(pid) + "/stat", {4096});
  if (!text) return std::nullopt;
  const char* buf = text->c_str();
  // The name in parentheses may hold anything; fields resume after the last ')'.
  const char* p = std::strrchr(buf, ')');
  if (!p) return std::nullopt;
  unsigned long long utime = 0, stime = 0;
  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) {
    return std::nullopt;
  }
  return utime + stime;
}

std::string stall_text(std::chrono::milliseconds limit) {
  return "FFmpeg made no progress for " + std::to_string(limit.count() / 1000) + " s";
}

}  // namespace

std::vector<std::string> to_arg_vec(std::span<const char* const> literals) {
  return std::vector<std::string>(literals.begin(), literals.end());
}

std::vector<std::string> to_arg_vec(std::initializer_list<const char*> literals) {
  return std::vector<std::string>(literals.begin(), literals.end());
}

std::vector<std::string> ffmpeg_source_args(const std::filesystem::path& source) {
  auto args = to_arg_vec(FFMPEG_BASE_ARGS);
  for (auto& a : source_format_args()) args.push_back(std::move(a));
  args.push_back("-i");
  args.push_back(source.string());
  return args;
}

std::optional<double> parse_ffmpeg_progress_line(std::string_view line) {
  line = trim(line);
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  auto key = line.substr(0, eq);
  if (key != "out_time_us" && key != "out_time_ms") return std::nullopt;
  auto value = trim(line.substr(eq + 1));
  if (!value.empty() && value.front() == '+') {
    value.remove_prefix(1);
    if (!value.empty() && (value.front() == '-' || value.front() == '+')) return std::nullopt;
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n < 0) return std::nullopt;
  return static_cast<double>(n) / 1'000'000.0;
}

std::string read_ffmpeg_stderr(int fd, const std::function<void(double)>& send_progress) {
  rt::Fd in(fd);  // closed on every way out, a failed allocation included
  std::deque<std::string> kept;
  bool collecting = true;
  rt::LineReader lines({kMaxLineBytes, rt::LongLine::Cut}, [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // After a line that is not UTF-8 nothing more is kept, but the pipe is
    // still read to its end and progress still counts, so FFmpeg never
    // blocks on a full pipe or looks stalled.
    if (!rt::is_valid_utf8(line)) {
      collecting = false;
      return true;
    }
    if (auto v = parse_ffmpeg_progress_line(line)) {
      send_progress(*v);
      return true;
    }
    std::string_view t = trim(line);
    auto eq = t.find('=');
    if (eq != std::string_view::npos && is_progress_key(trim(t.substr(0, eq)))) return true;
    if (!collecting || t.empty()) return true;
    kept.push_back(without_source_whitelist(line));
    if (kept.size() > kMaxErrorLines) kept.pop_front();
    return true;
  });
  char buf[kStderrBufferBytes];
  for (;;) {
    const ssize_t n = rt::retry_on_eintr([&] { return ::read(in.get(), buf, sizeof buf); });
    if (n <= 0) break;
    lines.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  lines.finish();
  in.reset();

  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '\n';
    out += kept[i];
  }
  return out;
}

void drain_pipe(int fd) {
  const rt::Fd in(fd);
  char buf[kStdoutChunkBytes];  // on the stack: nothing to fail to allocate
  for (;;) {
    if (rt::retry_on_eintr([&] { return ::read(in.get(), buf, sizeof buf); }) <= 0) break;
  }
}

FfmpegRunOutcome run_ffmpeg_child(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
                                  StdoutConsumer consume_stdout, const ProgressCallback& on_progress,
                                  const std::atomic<bool>& cancel, std::chrono::milliseconds stall_limit) {
  rt::SpawnOptions opts;
  opts.program = ffmpeg.string();
  opts.args = args;
  opts.in = rt::Stdio::Null;
  opts.out = rt::Stdio::Pipe;
  opts.err = rt::Stdio::Pipe;
  auto spawned = rt::Child::spawn(opts);
  if (!spawned) return FfmpegRunOutcome::failed("FFmpeg could not start: " + spawned.error());
  auto child = &*spawned;  // killed and reaped when `spawned` goes, on every path
  // Shared with the reader threads, which outlive this call when the exit
  // query fails.
  auto queue = std::make_shared<ProgressQueue>();
  auto err_text = std::make_shared<std::string>();
  rt::Fd out_fd(child->take_stdout());
  rt::Fd err_fd(child->take_stderr());

  // What a reader throws (no memory) must not leave its thread, which would
  // end the program: it is kept and thrown here once both are joined.
  struct ReaderFailures {
    std::exception_ptr out, err;
  };
  auto failures = std::make_shared<ReaderFailures>();
  std::thread out_thread, err_thread;
  try {
    // A thread that cannot start closes the end it was given.
    out_thread = std::thread([consume = std::move(consume_stdout), fd = std::move(out_fd), failures]() mutable {
      try {
        consume(fd.release());
      } catch (...) {
        failures->out = std::current_exception();
      }
    });
  } catch (...) {
    err_fd.reset();
    child->kill_and_reap();
    throw;
  }
  try {
    err_thread = std::thread([queue, err_text, fd = std::move(err_fd), failures]() mutable {
      try {
        *err_text = read_ffmpeg_stderr(fd.release(), [&](double v) { queue->push(v); });
      } catch (...) {
        failures->err = std::current_exception();
      }
    });
  } catch (...) {
    child->kill_and_reap();
    out_thread.join();
    throw;
  }

  auto join_both = [&] {
    out_thread.join();
    err_thread.join();
    if (failures->out) std::rethrow_exception(failures->out);
    if (failures->err) std::rethrow_exception(failures->err);
  };
  auto forward = [&] {
    for (double v : queue->take_all()) on_progress(v);
  };

  // Stalled means neither the output time advanced nor the child used the
  // processor. Output time alone is not enough: a sprite's tile filter
  // writes nothing, and FFmpeg reports no progress, until its last frame.
  double latest = -1;
  auto advanced_at = Clock::now();
  auto cpu_checked_at = advanced_at;
  const auto cpu_check_every = std::min<std::chrono::milliseconds>(std::chrono::seconds(1), stall_limit / 4);
  std::optional<unsigned long long> cpu_seen;
  for (;;) {
    for (double v : queue->take_all()) {
      if (v > latest) {
        latest = v;
        advanced_at = Clock::now();
      }
      on_progress(v);
    }
    if (auto now = Clock::now(); now - cpu_checked_at >= cpu_check_every) {
      cpu_checked_at = now;
      auto cpu = cpu_ticks(child->pid());
      if (cpu && cpu != cpu_seen) {
        if (cpu_seen) advanced_at = now;
        cpu_seen = cpu;
      }
    }
    if (cancel.load()) {
      child->kill_and_reap();
      join_both();
      return FfmpegRunOutcome::cancelled();
    }
    // Looked at without reaping: while the exited child is a zombie its
    // process group id stays reserved, so what it left running (holding the
    // pipes open) can still be killed before it is reaped.
    const auto exited = child->exited_unreaped();
    if (!exited) {
      std::string error = strerror(exited.error());
      child->signal_group(SIGKILL);
      // The group held every end of the pipes, so the readers end now; they
      // must not outlive the consumer they write to.
      join_both();
      return FfmpegRunOutcome::failed("FFmpeg process failed: " + error);
    }
    if (*exited) {
      child->signal_group(SIGKILL);
      auto status = child->wait();
      join_both();
      forward();
      if (!status) return FfmpegRunOutcome::failed("FFmpeg process failed: " + status.error());
      if (status->success()) return FfmpegRunOutcome::finished();
      if (!err_text->empty()) return FfmpegRunOutcome::failed(rt::first_chars(*err_text, kFailureTextChars));
      return FfmpegRunOutcome::failed("FFmpeg exited with " + status->describe());
    }
    if (Clock::now() - advanced_at >= stall_limit) {
      child->kill_and_reap();
      join_both();
      return FfmpegRunOutcome::failed(stall_text(stall_limit));
    }
    queue->wait_for(kPollInterval);
  }
}

}  // namespace nuvra::native_media
