#include "native_media/probe.h"

namespace nuvra::native_media {

Expected<MediaProbe, std::string> probe_media_file(const std::filesystem::path& ffprobe,
                                                   const std::filesystem::path& file,
                                                   std::chrono::milliseconds time_limit) {
  return make_unexpected(std::string("ffprobe could not start: not built yet"));
}

Expected<MediaProbe, std::string> parse_probe_output(std::string_view json_text) {
  return make_unexpected(std::string("ffprobe output is not JSON"));
}

}  // namespace nuvra::native_media
