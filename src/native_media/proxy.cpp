#include "native_media/proxy.h"

#include "native_media/encoders.h"

namespace nuvra::native_media {

std::string proxy_filter(std::string_view pixel_format) {
  const std::string s = std::to_string(kProxyShortSide);
  return "scale=w='if(gte(iw,ih),-2,min(" + s + ",iw))':h='if(gte(iw,ih),min(" + s +
         ",ih),-2)':flags=bilinear,format=" + std::string(pixel_format);
}

std::vector<std::string> proxy_args(const std::vector<std::string>& head, const std::string& source,
                                    std::size_t encoder, bool has_audio, const std::string& output) {
  const H264Encoder& e = h264_encoders().at(encoder);
  std::vector<std::string> a = head;
  a.insert(a.end(), {"-i", source, "-map", "0:v:0"});
  if (has_audio) a.insert(a.end(), {"-map", "0:a:0"});
  a.insert(a.end(), {"-vf", proxy_filter(e.pixel_format), "-c:v", std::string(e.name)});
  for (std::string_view x : e.args) a.emplace_back(x);
  a.insert(a.end(), {"-g", "6", "-keyint_min", "1", "-bf", "0", "-fps_mode", "passthrough"});
  if (has_audio) {
    a.insert(a.end(), {"-c:a", "aac", "-b:a", "128k", "-ac", "2", "-ar", "48000"});
  } else {
    a.emplace_back("-an");
  }
  a.insert(a.end(), {"-sn", "-dn", "-map_metadata", "-1", "-max_muxing_queue_size", "1024", "-movflags", "+faststart",
                     "-f", "mp4", output});
  return a;
}

}  // namespace nuvra::native_media
