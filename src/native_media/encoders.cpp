/*
 * Keeps the table of H.264 encoders with their FFmpeg arguments, and passes on the order in which
 * to try them. Row positions are the shared key: the probe's indexes, those stored with finished
 * proxies and kLibx264 all count on them, so rows must not be reordered.
 */
#include "native_media/encoders.h"

#include "render_runtime/capabilities.h"

namespace nuvra::native_media {

const std::array<H264Encoder, 5>& h264_encoders() {
  static const std::array<H264Encoder, 5> table{{
      {"h264_nvenc", "yuv420p", {"-preset", "p1", "-rc", "vbr", "-cq", "26", "-b:v", "0"}},
      {"h264_qsv", "nv12", {"-preset", "veryfast", "-global_quality", "26"}},
      {"h264_amf", "yuv420p", {"-quality", "speed", "-rc", "cqp", "-qp_i", "24", "-qp_p", "26"}},
      {"h264_videotoolbox", "yuv420p", {"-realtime", "1", "-b:v", "3M"}},
      {"libx264", "yuv420p", {"-preset", "ultrafast", "-tune", "fastdecode", "-crf", "26"}},
  }};
  return table;
}

// The export's encoder probe decides; its indexes are this table's.
std::vector<std::size_t> preferred_h264_encoders(const std::filesystem::path& ffmpeg_path) {
  return render_runtime::preferred_h264_encoders(ffmpeg_path.string());
}

}  // namespace nuvra::native_media
