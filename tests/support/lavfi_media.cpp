/*
 * Makes small media files for tests by running the system's ffmpeg on generated pictures and
 * tones. Each maker builds an argument list, passes it to run_system_ffmpeg and hands back the
 * output path it was given. A failed run leaves as an exception, so a path that comes back means
 * ffmpeg reported success.
 */
#include "support/lavfi_media.h"

#include <stdexcept>

#include "runtime/child_process.h"
#include "support/render_runtime.h"

namespace nuvra::test {

namespace fs = std::filesystem;

void run_system_ffmpeg(const std::vector<std::string>& args) {
  rt::SpawnOptions o;
  o.program = kSystemFfmpeg;
  o.args = {"-hide_banner", "-loglevel", "error", "-y"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  auto run = rt::run_captured(o, std::chrono::minutes(2));
  if (!run) throw std::runtime_error("ffmpeg did not start: " + run.error());
  if (!run->status.success()) throw std::runtime_error("ffmpeg failed: " + run->err);
}

fs::path make_test_video(const fs::path& out, double seconds, bool audio) {
  std::string d = std::to_string(seconds);
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=" + d};
  if (audio) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + d});
  }
  // Output options come after the last input: ffmpeg applies options to the next file named, so a
  // codec placed before an -i would select a decoder for that input.
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (audio) args.insert(args.end(), {"-c:a", "aac", "-shortest"});
  args.push_back(out.string());
  run_system_ffmpeg(args);
  return out;
}

fs::path make_test_wav(const fs::path& out, int samples) {
  // The sine source has no duration and would never end by itself; atrim stops it, so 8000 samples
  // give exactly one second.
  run_system_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=8000", "-af",
                     "atrim=end_sample=" + std::to_string(samples), "-ac", "1", "-c:a", "pcm_s16le", out.string()});
  return out;
}

fs::path make_audio_with_cover(const fs::path& out, double seconds) {
  // For "a/song.mp3" the picture is "a/song-cover.png", which stays beside the output.
  fs::path cover = out.parent_path() / (out.stem().string() + "-cover.png");
  run_system_ffmpeg({"-f", "lavfi", "-i", "color=c=red:size=64x64", "-frames:v", "1", cover.string()});
  run_system_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds), "-i",
                     cover.string(), "-map", "0:a", "-map", "1:v", "-c:a", "libmp3lame", "-c:v", "png",
                     "-disposition:v:0", "attached_pic", out.string()});
  return out;
}

}  // namespace nuvra::test
