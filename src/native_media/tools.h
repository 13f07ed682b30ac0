// The FFmpeg tools of native media processing: where they are (the renderer
// runtime's "binaries" folder) and the input restriction every run on a
// downloaded source carries.
#pragma once

#ifndef NUVRA_BUILDING_NATIVE_MEDIA
#error "native_media/tools.h is private to nuvra_native_media"
#endif

#include <filesystem>
#include <string>
#include <string_view>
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

// Demuxers a downloaded source may be opened with: every single-file
// container, stream and image format, none that opens other files, URLs or
// devices. A playlist (HLS, concat) could name any local file.
extern const char* const kSourceFormatWhitelist;

// "-format_whitelist", kSourceFormatWhitelist: placed before "-i".
std::vector<std::string> source_format_args();

// FFmpeg quotes the whole list when it refuses a source ("Format not on
// whitelist '3dostr,4xm,…'"): the text with that quote left out, so the
// refusal reads in a line and is not cut away.
std::string without_source_whitelist(std::string_view tool_text);

}  // namespace nuvra::native_media
