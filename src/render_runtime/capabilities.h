// What this machine's FFmpeg offers of the known export encoders: one probe of
// version, encoder list and a one-frame test encode per encoder, kept per
// FFmpeg path once it succeeded.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.h"
#include "render_runtime/encoder_family.h"
#include "runtime/expected.h"

namespace nuvra::render_runtime {

struct KnownEncoder {
  std::string_view id;
  std::string_view label;
  bool hardware;
  EncoderFamily family;
};

inline constexpr std::size_t kKnownEncoderCount = 17;
// In probe order.
const std::array<KnownEncoder, kKnownEncoderCount>& known_encoders();

struct EncoderCapability {
  std::string id;
  std::string label;
  bool hardware = false;
  bool listed = false;
  bool usable = false;
  std::optional<std::string> diagnostic;
};

struct RenderCapabilities {
  bool available = false;
  std::optional<std::string> version;
  std::vector<EncoderCapability> encoders;
  std::optional<std::string> error;
};

fw::Json capability_json(const EncoderCapability& c);
fw::Json capabilities_json(const RenderCapabilities& c);

struct FfmpegOutput {
  std::string out;  // at most 1 MiB each, lossily decoded UTF-8
  std::string err;
  bool success = false;
};

inline constexpr std::size_t kProbeOutputCap = 1 << 20;
inline constexpr std::size_t kProbeBatch = 4;
inline constexpr std::size_t kDiagnosticChars = 400;

struct ProbeLimits {
  std::chrono::milliseconds listing{5000};  // "-version" and "-encoders"
  std::chrono::milliseconds encode{10000};  // one test encode
};

inline constexpr std::string_view kProbeTimedOut = "FFmpeg capability check timed out";

// One FFmpeg run with a time limit; fails with "FFmpeg could not start: ..."
// or "FFmpeg capability check timed out".
Expected<FfmpegOutput, std::string> run_ffmpeg_with_timeout(const std::string& ffmpeg,
                                                            const std::vector<std::string>& args,
                                                            std::chrono::milliseconds limit);

// The arguments of one encoder's test encode.
std::vector<std::string> test_encode_args(std::string_view encoder_id);

// True when the second word of some line of `encoders_output` is `id`.
bool encoder_listed(std::string_view encoders_output, std::string_view id);

EncoderCapability probe_encoder(std::string_view encoders_output, const KnownEncoder& row, const std::string& ffmpeg,
                                const ProbeLimits& limits = {});

// Never fails; answers from the cache when an earlier probe of this path succeeded.
RenderCapabilities probe_ffmpeg_capabilities(const std::string& ffmpeg, const ProbeLimits& limits = {});

// Indexes into kH264Encoders of the usable hardware H.264 encoders, in order,
// then 4 (libx264) in every case.
inline constexpr std::array<std::string_view, 5> kH264Encoders = {"h264_nvenc", "h264_qsv", "h264_amf",
                                                                  "h264_videotoolbox", "libx264"};
std::vector<std::size_t> preferred_h264_encoders(const RenderCapabilities& caps);
std::vector<std::size_t> preferred_h264_encoders(const std::string& ffmpeg);

}  // namespace nuvra::render_runtime
