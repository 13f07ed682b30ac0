// The proxy transcode: a light H.264 MP4 (short side at most 540 pixels, a key
// frame every 6 frames, no B-frames, index first) that the editor plays in
// place of the source, made with the best encoder that works.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::native_media {

inline constexpr int kProxyShortSide = 540;

// "scale=w='if(gte(iw,ih),-2,min(540,iw))':h='if(gte(iw,ih),min(540,ih),-2)':
// flags=bilinear,format={pixel format}": never enlarges, even sizes.
std::string proxy_filter(std::string_view pixel_format);

// The argument vector after the program for one attempt with the encoder at
// `encoder` (an index into h264_encoders()); `head` is the common prefix and
// the input restriction.
std::vector<std::string> proxy_args(const std::vector<std::string>& head, const std::string& source,
                                    std::size_t encoder, bool has_audio, const std::string& output);

}  // namespace nuvra::native_media
