// The FFmpeg tools of native media processing: where they are (the renderer
// runtime's "binaries" folder) and the input restriction every run on a
// downloaded source carries.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/expected.h"

namespace nuvra::fw {
class App;
}

namespace nuvra::native_media {

struct MediaTools {
  std::filesystem::path ffmpeg;
  std::filesystem::path ffprobe;
};

// ffprobe lies beside FFmpeg ("ffprobe.exe" beside an "ffmpeg.exe").
std::filesystem::path ffprobe_beside(const std::filesystem::path& ffmpeg);

// FFmpeg from the renderer runtime and ffprobe beside it; the runtime's
// message unchanged when it is not complete.
Expected<MediaTools, std::string> locate_media_tools(const fw::App& app);

// Demuxers a downloaded source may be opened with: media containers and
// single images only. A playlist (HLS, concat) could name any local file.
extern const char* const kSourceFormatWhitelist;

// "-format_whitelist", kSourceFormatWhitelist: placed before "-i".
std::vector<std::string> source_format_args();

}  // namespace nuvra::native_media
