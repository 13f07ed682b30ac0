// The FFmpeg tools of native media processing: where they are (the renderer
// runtime's "binaries" folder, else the system's tools on PATH) and the input
// restriction every run on a downloaded source carries.
#pragma once

#ifndef NUVRA_BUILDING_NATIVE_MEDIA
#error "native_media/tools.h is private to nuvra_native_media"
#endif

#include <filesystem>
#include <optional>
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

// ffmpeg and ffprobe, each the first executable regular file of that name
// in a folder of `path_list` (PATH's form); empty and relative entries are
// skipped, so a tool never comes from the working folder. Nothing when
// either is missing.
std::optional<MediaTools> system_media_tools(std::string_view path_list);

// FFmpeg from the renderer runtime and ffprobe beside it. Without a complete
// runtime, the system's FFmpeg and ffprobe on PATH: Linux ships them as
// packages, and the timeline needs its thumbnails, peaks and proxies whether
// or not anything is exported. With neither, the runtime's message unchanged.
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
