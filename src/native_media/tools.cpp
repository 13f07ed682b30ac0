#include "native_media/tools.h"

#include "render/runtime_resources.h"

namespace nuvra::native_media {

namespace fs = std::filesystem;

// Names as FFmpeg's demuxer list gives them; a demuxer whose name lists
// several formats ("mov,mp4,...") is matched by any of them.
const char* const kSourceFormatWhitelist =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,mp3,wav,ogg,flac,aac,avi,mpegts,png_pipe,jpeg_pipe,webp_pipe,gif";

fs::path ffprobe_beside(const fs::path& ffmpeg) {
  return ffmpeg.parent_path() / (ffmpeg.extension() == ".exe" ? "ffprobe.exe" : "ffprobe");
}

Expected<MediaTools, std::string> locate_media_tools(const fw::App& app) {
  auto ffmpeg = render::render_runtime_ffmpeg(app);
  if (!ffmpeg) return make_unexpected(ffmpeg.error());
  return MediaTools{*ffmpeg, ffprobe_beside(*ffmpeg)};
}

std::vector<std::string> source_format_args() { return {"-format_whitelist", kSourceFormatWhitelist}; }

}  // namespace nuvra::native_media
