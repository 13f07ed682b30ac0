// The H.264 encoders a proxy can be made with, and the order to try them in.
#pragma once

#ifndef NUVRA_BUILDING_NATIVE_MEDIA
#error "native_media/encoders.h is private to nuvra_native_media"
#endif

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::native_media {

struct H264Encoder {
  std::string_view name;
  std::string_view pixel_format;       // the format filter's target
  std::vector<std::string_view> args;  // after "-c:v" and the name
};

// Indexed as stored with a finished proxy: 0 h264_nvenc, 1 h264_qsv,
// 2 h264_amf, 3 h264_videotoolbox, 4 libx264.
inline constexpr std::size_t kLibx264 = 4;
const std::array<H264Encoder, 5>& h264_encoders();

// Indexes of the H.264 encoders to try, best first: the usable hardware
// encoders in table order, then libx264, always present and always last.
// The export's encoder probe (cached per FFmpeg) supplies the list.
std::vector<std::size_t> preferred_h264_encoders(const std::filesystem::path& ffmpeg_path);

}  // namespace nuvra::native_media
