#include "native_media/ffmpeg_runner.h"

#include <unistd.h>

#include "native_media/tools.h"

namespace nuvra::native_media {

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

FfmpegRunOutcome run_ffmpeg_child(const std::filesystem::path&, const std::vector<std::string>&, StdoutConsumer,
                                  const ProgressCallback&, const std::atomic<bool>&, std::chrono::milliseconds) {
  return FfmpegRunOutcome::failed("FFmpeg could not start: not built yet");
}

std::string read_ffmpeg_stderr(int fd, const std::function<void(double)>&) {
  drain_pipe(fd);
  return {};
}

std::optional<double> parse_ffmpeg_progress_line(std::string_view) { return std::nullopt; }

void drain_pipe(int fd) {
  char buf[kStdoutChunkBytes];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

}  // namespace nuvra::native_media
