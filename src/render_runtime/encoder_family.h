// The codec families of the export encoders: the encoder probe lists them,
// the export options' checks depend on them.
#pragma once

namespace nuvra::render_runtime {

enum class EncoderFamily { H264, Hevc, Av1, Vp9, ProRes, Gif };

}  // namespace nuvra::render_runtime
