// Export options as the page sends them, the profile of every accepted
// encoder, and the checks an export's options must pass before it starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "framework/json.h"
#include "render_runtime/encoder_family.h"
#include "runtime/expected.h"

namespace nuvra::render {

struct EncoderProfile {
  std::string_view extension;  // container extension without the dot
  render_runtime::EncoderFamily family;
  bool hardware;
};

inline constexpr std::string_view kUnsupportedEncoder = "Unsupported video encoder";

// The profile of one of the seventeen accepted encoder names (exact, case-sensitive).
Expected<EncoderProfile, std::string> encoder_profile(std::string_view encoder);

struct Crf {
  std::uint32_t value = 0;
  bool operator==(const Crf&) const = default;
};
struct Bitrate {
  std::uint32_t kbps = 0;
  bool operator==(const Bitrate&) const = default;
};
using RateControl = std::variant<Crf, Bitrate>;

struct ExportOptions {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> fps;
  std::optional<RateControl> rate_control;
  std::optional<std::string> speed;
  std::optional<std::uint32_t> audio_bitrate_kbps;
  std::optional<std::string> pixel_format;
  std::optional<std::string> prores_profile;
  bool operator==(const ExportOptions&) const = default;
};

// Reads a rate-control object; the error is the reason text of the bridge's
// argument error (it names the expected shape).
Expected<RateControl, std::string> parse_rate_control(const fw::Json& v);
// Reads the "options" argument: null (or absent, pass a null) means none.
Expected<std::optional<ExportOptions>, std::string> parse_export_options(const fw::Json& v);

// The options as the renderer's start message carries them: only the members
// present, in ascending key order; rateControl as {"kbps","mode"} or {"mode","value"}.
fw::Json export_options_json(const ExportOptions& o);

// "{name} must be between {min} and {max}." unless min <= value <= max.
Expected<void, std::string> check_range(std::string_view name, std::uint32_t value, std::uint32_t min,
                                        std::uint32_t max);

// Runs the option checks in their fixed order; the first failing sentence is
// the answer. No options: none, without any check.
Expected<std::optional<ExportOptions>, std::string> validate_export_options(std::string_view encoder,
                                                                            const std::optional<ExportOptions>& options,
                                                                            std::uint64_t source_fps,
                                                                            std::uint64_t duration_in_frames);

// The frames the output holds: durationInFrames x fps / sourceFps (remainder
// dropped) when the options set a frame rate and the timeline has one, else
// durationInFrames.
std::uint64_t output_frame_count(std::uint64_t duration_in_frames, const std::optional<ExportOptions>& options,
                                 std::uint64_t source_fps);

// The save panel's proposed name: the stem of `file_name` (last component,
// final extension dropped; a leading lone dot stays), "video" when empty, then
// "." and the container extension.
std::string propose_export_file_name(std::string_view file_name, std::string_view extension);

}  // namespace nuvra::render
