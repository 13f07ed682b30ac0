// The media probe: ffprobe's JSON report of a downloaded source reduced to its
// duration, displayed picture size and whether it has a picture and sound.
#pragma once

#ifndef NUVRA_BUILDING_NATIVE_MEDIA
#error "native_media/probe.h is private to nuvra_native_media"
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/expected.h"

namespace nuvra::native_media {

struct MediaProbe {
  double duration = 0;      // seconds; 0 when nothing usable was reported
  std::uint32_t width = 0;  // as displayed, after the rotation
  std::uint32_t height = 0;
  bool has_video = false;  // attached pictures (cover art) do not count
  bool has_audio = false;
};

// ffprobe is ended after this long ("ffprobe timed out after 60 s").
inline constexpr std::chrono::milliseconds kProbeTimeLimit{60'000};

// Blocking. The failure texts: "ffprobe could not start: {error}",
// "ffprobe failed: {stderr}", "ffprobe output is not JSON",
// "no audio or video stream", "ffprobe timed out after 60 s".
Expected<MediaProbe, std::string> probe_media_file(const std::filesystem::path& ffprobe,
                                                   const std::filesystem::path& file,
                                                   std::chrono::milliseconds time_limit = kProbeTimeLimit);

// The reduction of ffprobe's standard output (already valid text).
Expected<MediaProbe, std::string> parse_probe_output(std::string_view json_text);

}  // namespace nuvra::native_media
