// The FFmpeg child runner of native media processing: one FFmpeg run started
// from an argument vector, its "-progress" output turned into progress calls,
// its last error lines kept for the failure text, cancelled through the
// entry's cancel flag.
#pragma once

#ifndef NUVRA_BUILDING_NATIVE_MEDIA
#error "native_media/ffmpeg_runner.h is private to nuvra_native_media"
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::native_media {

// The start of every analysis and proxy command line; "-i" and the source
// follow, then the job's own arguments.
inline constexpr std::array<const char*, 8> FFMPEG_BASE_ARGS = {"-hide_banner", "-nostdin",  "-y",     "-loglevel",
                                                                "error",        "-progress", "pipe:2", "-nostats"};

inline constexpr std::size_t kStderrBufferBytes = 8192;
inline constexpr std::size_t kStdoutChunkBytes = 65536;
// The child is looked at, and the cancel flag read, this often: a cancel
// ends the run within a few milliseconds plus the killed child's exit.
inline constexpr std::chrono::milliseconds kPollInterval{10};
inline constexpr std::size_t kMaxErrorLines = 8;
inline constexpr std::size_t kFailureTextChars = 400;
// A child whose output time has not advanced and which has used no processor
// time for this long is ended as failed ("FFmpeg made no progress for 120 s"),
// so a stalled run never holds an admission permit for ever.
inline constexpr std::chrono::milliseconds kFfmpegStallLimit{120'000};

std::vector<std::string> to_arg_vec(std::span<const char* const> literals);
std::vector<std::string> to_arg_vec(std::initializer_list<const char*> literals);

// FFMPEG_BASE_ARGS, the source restriction of tools.h, "-i" and the source.
std::vector<std::string> ffmpeg_source_args(const std::filesystem::path& source);

struct FfmpegRunOutcome {
  enum class Kind { Finished, Cancelled, Failed };
  Kind kind = Kind::Failed;
  std::string text;  // Failed only

  static FfmpegRunOutcome finished() { return {Kind::Finished, {}}; }
  static FfmpegRunOutcome cancelled() { return {Kind::Cancelled, {}}; }
  static FfmpegRunOutcome failed(std::string t) { return {Kind::Failed, std::move(t)}; }
  bool is_finished() const { return kind == Kind::Finished; }
  bool is_cancelled() const { return kind == Kind::Cancelled; }
  bool is_failed() const { return kind == Kind::Failed; }
};

// Takes ownership of the read end of the child's standard output, reads it to
// its end on its own thread and closes it, on every path.
using StdoutConsumer = std::function<void(int fd)>;
// FFmpeg's output time in seconds; called on the polling thread.
using ProgressCallback = std::function<void(double seconds)>;

// Blocking (run it on the blocking pool). Starts `ffmpeg` with `args`, reads
// both pipes to their end, polls every 10 ms, kills the child's process group
// when `cancel` is set and reaps it on every path. Throws std::system_error
// when a reader thread cannot be started (the child is killed first), and
// what a reader threw, once both readers are joined.
FfmpegRunOutcome run_ffmpeg_child(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
                                  StdoutConsumer consume_stdout, const ProgressCallback& on_progress,
                                  const std::atomic<bool>& cancel,
                                  std::chrono::milliseconds stall_limit = kFfmpegStallLimit);

// Body of the standard-error thread: sends every progress value, keeps the
// last eight error lines and returns them joined with "\n". Reads `fd` to its
// end, closes it; after a line that is not UTF-8 no further line is kept.
std::string read_ffmpeg_stderr(int fd, const std::function<void(double)>& send_progress);

// "out_time_us=N" or "out_time_ms=N" (both microseconds) as seconds.
std::optional<double> parse_ffmpeg_progress_line(std::string_view line);

// Reads `fd` in 64 KiB chunks to its end (or first error), then closes it.
void drain_pipe(int fd);

}  // namespace nuvra::native_media
