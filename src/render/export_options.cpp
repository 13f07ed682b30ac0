/*
 * Turns the "options" of an export request into typed values and checks them against the chosen
 * encoder. Parsing settles only the shape: known fields, types and 32-bit numbers. Validation then
 * applies ranges and the rules between fields, taking the encoder's family and hardware flag from
 * one table. The frame count and the proposed file name are worked out here too. Nothing keeps
 * state between calls, and failures come back as text for the caller to show.
 */
#include "render/export_options.h"

#include <array>
#include <filesystem>

#include "framework/command_args.h"
#include "runtime/text.h"

namespace nuvra::render {

namespace {

struct EncoderRow {
  std::string_view name;
  EncoderProfile profile;
};

// Each row gives the file extension, the family and whether the encoder is hardware; the limits in
// validate_export_options follow from the last two. Keep the array's size equal to the number of
// rows: a spare row would have an empty name and match an empty encoder.
constexpr std::array<EncoderRow, 17> kEncoders = {{
    {"libx264", {"mp4", render_runtime::EncoderFamily::H264, false}},
    {"h264_nvenc", {"mp4", render_runtime::EncoderFamily::H264, true}},
    {"h264_qsv", {"mp4", render_runtime::EncoderFamily::H264, true}},
    {"h264_amf", {"mp4", render_runtime::EncoderFamily::H264, true}},
    {"h264_videotoolbox", {"mp4", render_runtime::EncoderFamily::H264, true}},
    {"libx265", {"mp4", render_runtime::EncoderFamily::Hevc, false}},
    {"hevc_nvenc", {"mp4", render_runtime::EncoderFamily::Hevc, true}},
    {"hevc_qsv", {"mp4", render_runtime::EncoderFamily::Hevc, true}},
    {"hevc_amf", {"mp4", render_runtime::EncoderFamily::Hevc, true}},
    {"libsvtav1", {"mp4", render_runtime::EncoderFamily::Av1, false}},
    {"libaom-av1", {"mp4", render_runtime::EncoderFamily::Av1, false}},
    {"av1_nvenc", {"mp4", render_runtime::EncoderFamily::Av1, true}},
    {"av1_qsv", {"mp4", render_runtime::EncoderFamily::Av1, true}},
    {"av1_amf", {"mp4", render_runtime::EncoderFamily::Av1, true}},
    {"libvpx-vp9", {"webm", render_runtime::EncoderFamily::Vp9, false}},
    {"prores_ks", {"mov", render_runtime::EncoderFamily::ProRes, false}},
    {"gif", {"gif", render_runtime::EncoderFamily::Gif, false}},
}};

constexpr std::string_view kOptionsShape = "struct ExportOptions";
constexpr std::string_view kOptionsFields =
    "expected one of `width`, `height`, `fps`, `rateControl`, `speed`, `audioBitrateKbps`, `pixelFormat`, "
    "`proresProfile`";

// The bound is the largest 32-bit value, so the narrowing cast loses nothing.
Expected<std::uint32_t, std::string> read_u32(const fw::Json& v) {
  auto u = fw::read_unsigned(v, 0xFFFFFFFFull, "u32");
  if (!u) return make_unexpected(u.error());
  return std::uint32_t(*u);
}

Expected<std::string, std::string> read_text(const fw::Json& v) {
  if (!v.is_string()) return make_unexpected(fw::invalid_type_text(v, "a string"));
  return v.get<std::string>();
}

bool is_one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (v == s) return true;
  return false;
}

}  // namespace

// The match is exact and case-sensitive; a name outside the table is refused, not given a default.
Expected<EncoderProfile, std::string> encoder_profile(std::string_view encoder) {
  for (const auto& row : kEncoders)
    if (row.name == encoder) return row.profile;
  return make_unexpected(std::string(kUnsupportedEncoder));
}

// The mode is looked up first, wherever it stands in the object, because it decides which other
// key is allowed. {"mode":"crf","value":23} gives Crf{23}, while {"mode":"crf","kbps":8000} is
// refused for an unknown field. The number's range is not checked here, as it depends on the
// encoder.
Expected<RateControl, std::string> parse_rate_control(const fw::Json& v) {
  if (!v.is_object()) return make_unexpected(fw::invalid_type_text(v, "internally tagged enum RateControl"));
  auto mode = v.find("mode");
  if (mode == v.end()) return make_unexpected(std::string("missing field `mode`"));
  if (!mode->is_string()) return make_unexpected(fw::invalid_type_text(*mode, "`crf` or `bitrate`"));
  const auto m = mode->get<std::string>();
  const bool crf = m == "crf";
  if (!crf && m != "bitrate")
    return make_unexpected("unknown variant `" + rt::text_prefix(m) + "`, expected `crf` or `bitrate`");
  const std::string_view key = crf ? "value" : "kbps";
  const std::string_view shape = crf ? "struct variant RateControl::Crf" : "struct variant RateControl::Bitrate";
  // Optional so that a missing number differs from 0, which is a valid quality for software
  // encoders.
  std::optional<std::uint32_t> number;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "mode") continue;
    if (it.key() != key)
      return make_unexpected("unknown field `" + rt::text_prefix(it.key()) + "`, expected `" + std::string(key) + "`");
    auto n = read_u32(it.value());
    if (!n) return make_unexpected(n.error() + " (" + std::string(shape) + ")");
    number = *n;
  }
  if (!number) return make_unexpected("missing field `" + std::string(key) + "`");
  if (crf) return RateControl{Crf{*number}};
  return RateControl{Bitrate{*number}};
}

// Null succeeds with an empty optional, meaning no options at all, while {} succeeds with an
// ExportOptions that has nothing set. A null member counts as unset. Members are read in the
// object's order and the first bad one ends the parse with its error.
Expected<std::optional<ExportOptions>, std::string> parse_export_options(const fw::Json& v) {
  if (v.is_null()) return std::optional<ExportOptions>{};
  if (!v.is_object()) return make_unexpected(fw::invalid_type_text(v, kOptionsShape));
  ExportOptions o;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const fw::Json& val = it.value();
    auto u32 = [&](std::optional<std::uint32_t>& out) -> Expected<void, std::string> {
      if (val.is_null()) return {};
      auto n = read_u32(val);
      if (!n) return make_unexpected(n.error());
      out = *n;
      return {};
    };
    auto text = [&](std::optional<std::string>& out) -> Expected<void, std::string> {
      if (val.is_null()) return {};
      auto t = read_text(val);
      if (!t) return make_unexpected(t.error());
      out = std::move(*t);
      return {};
    };
    // Starts out as success, so a null rateControl, which assigns nothing, passes the check below.
    Expected<void, std::string> r;
    if (k == "width") r = u32(o.width);
    else if (k == "height") r = u32(o.height);
    else if (k == "fps") r = u32(o.fps);
    else if (k == "audioBitrateKbps") r = u32(o.audio_bitrate_kbps);
    else if (k == "speed") r = text(o.speed);
    else if (k == "pixelFormat") r = text(o.pixel_format);
    else if (k == "proresProfile") r = text(o.prores_profile);
    else if (k == "rateControl") {
      if (!val.is_null()) {
        auto rc = parse_rate_control(val);
        if (!rc) r = make_unexpected(rc.error());
        else o.rate_control = *rc;
      }
    } else {
      r = make_unexpected("unknown field `" + rt::text_prefix(k) + "`, " + std::string(kOptionsFields));
    }
    if (!r) return make_unexpected(r.error());
  }
  return std::optional<ExportOptions>(std::move(o));
}

// Unset members are left out, not written as null, and the key names are those
// parse_export_options reads. Keys are added in alphabetical order, inside rateControl as well;
// keep to it when adding one.
fw::Json export_options_json(const ExportOptions& o) {
  fw::Json j = fw::Json::object();
  if (o.audio_bitrate_kbps) j["audioBitrateKbps"] = *o.audio_bitrate_kbps;
  if (o.fps) j["fps"] = *o.fps;
  if (o.height) j["height"] = *o.height;
  if (o.pixel_format) j["pixelFormat"] = *o.pixel_format;
  if (o.prores_profile) j["proresProfile"] = *o.prores_profile;
  if (o.rate_control) {
    fw::Json rc = fw::Json::object();
    if (const auto* b = std::get_if<Bitrate>(&*o.rate_control)) {
      rc["kbps"] = b->kbps;
      rc["mode"] = "bitrate";
    } else {
      rc["mode"] = "crf";
      rc["value"] = std::get<Crf>(*o.rate_control).value;
    }
    j["rateControl"] = std::move(rc);
  }
  if (o.speed) j["speed"] = *o.speed;
  if (o.width) j["width"] = *o.width;
  return j;
}

// Both ends are inclusive.
Expected<void, std::string> check_range(std::string_view name, std::uint32_t value, std::uint32_t min,
                                        std::uint32_t max) {
  if (value >= min && value <= max) return {};
  return make_unexpected(std::string(name) + " must be between " + std::to_string(min) + " and " + std::to_string(max) +
                         ".");
}

// Returns the options unchanged when every rule holds; the first broken rule ends the check with
// its message. Nothing is clamped or filled in.
Expected<std::optional<ExportOptions>, std::string> validate_export_options(std::string_view encoder,
                                                                            const std::optional<ExportOptions>& options,
                                                                            std::uint64_t source_fps,
                                                                            std::uint64_t duration_in_frames) {
  // Without options there is nothing to check, not even the encoder's name.
  if (!options) return std::optional<ExportOptions>{};
  auto profile = encoder_profile(encoder);
  if (!profile) return make_unexpected(profile.error());
  const auto& o = *options;
  const auto family = profile->family;
  const bool hw = profile->hardware;
  auto fail = [](std::string s) { return make_unexpected(std::move(s)); };

  // One side alone is refused, so the checks below always have both or neither.
  if (o.width.has_value() != o.height.has_value()) return fail("Set the export width and height together.");
  if (o.width && o.height) {
    // The 4:2:0 formats store colour at half the width and half the height, which needs even
    // sides.
    if (*o.width % 2 != 0 || *o.height % 2 != 0) return fail("Export dimensions must be even numbers.");
    if (auto r = check_range("Export width", *o.width, 16, 7680); !r) return fail(r.error());
    if (auto r = check_range("Export height", *o.height, 16, 7680); !r) return fail(r.error());
    // Applied to each side, after the general range. 7680 by 4320 passes for libx264 but not for
    // h264_nvenc, whose limit is 4096, and 1920 is the most a GIF may have. For the rest the limit
    // equals the range's own maximum.
    const std::uint32_t limit = family == render_runtime::EncoderFamily::Gif
                                    ? 1920
                                    : (hw && family == render_runtime::EncoderFamily::H264 ? 4096 : 7680);
    if (*o.width > limit || *o.height > limit)
      return fail("This encoder supports at most " + std::to_string(limit) + " pixels on either side.");
  }
  if (o.fps) {
    const std::uint32_t max = family == render_runtime::EncoderFamily::Gif ? 50 : 120;
    if (auto r = check_range("Export frame rate", *o.fps, 5, max); !r) return fail(r.error());
    // A source rate of 0 means the output length cannot be computed, and dividing by it must be
    // avoided. Otherwise 432000 frames at 30 fps exported at 60 give 432000 * 60 / 30 = 864000,
    // the largest count accepted; one more source frame gives 864002 and is refused.
    if (source_fps != 0) {
      // 128 bits: no caller's frame count can wrap the product.
      if ((unsigned __int128)duration_in_frames * *o.fps / source_fps > 864000)
        return fail("This export would exceed the maximum number of frames.");
    }
  }
  if (o.rate_control) {
    if (family == render_runtime::EncoderFamily::ProRes || family == render_runtime::EncoderFamily::Gif)
      return fail("This format does not use a quality or bitrate setting.");
    if (const auto* b = std::get_if<Bitrate>(&*o.rate_control)) {
      if (auto r = check_range("Video bitrate", b->kbps, 100, 400000); !r) return fail(r.error());
    } else {
      // Hardware encoders take 1 to 51, software H.264 and HEVC 0 to 51, and software AV1 and VP9
      // 0 to 63. So 55 passes for libvpx-vp9 but not for av1_nvenc, where the hardware flag
      // decides before the family does.
      const std::uint32_t min = hw ? 1 : 0;
      const std::uint32_t max =
          hw || family == render_runtime::EncoderFamily::H264 || family == render_runtime::EncoderFamily::Hevc ? 51
                                                                                                               : 63;
      if (auto r = check_range("Quality (CRF)", std::get<Crf>(*o.rate_control).value, min, max); !r)
        return fail(r.error());
    }
  }
  if (o.speed && !is_one_of(*o.speed, {"fast", "balanced", "quality"})) return fail("Unsupported speed preset.");
  if (o.audio_bitrate_kbps) {
    if (auto r = check_range("Audio bitrate", *o.audio_bitrate_kbps, 64, 512); !r) return fail(r.error());
  }
  if (o.pixel_format) {
    bool ok = false;
    const auto& pf = *o.pixel_format;
    // The order of the branches matters: GIF accepts no explicit format, ProRes has its own two,
    // and the H.264 or hardware case must come before the last one, which would let 10-bit
    // through. libx265 thus accepts yuv420p10le and hevc_nvenc does not.
    if (family == render_runtime::EncoderFamily::Gif) ok = false;
    else if (family == render_runtime::EncoderFamily::ProRes) ok = is_one_of(pf, {"yuv422p10le", "yuv444p10le"});
    else if (family == render_runtime::EncoderFamily::H264 || hw) ok = pf == "yuv420p";
    else ok = is_one_of(pf, {"yuv420p", "yuv420p10le"});
    if (!ok) return fail("That pixel format is not available for this encoder.");
  }
  if (o.prores_profile) {
    if (family != render_runtime::EncoderFamily::ProRes)
      return fail("A ProRes profile only applies to ProRes exports.");
    if (!is_one_of(*o.prores_profile, {"proxy", "lt", "standard", "hq", "4444"}))
      return fail("Unsupported ProRes profile.");
    // An unset pixel format compares unequal to the text, so a profile given alone passes.
    if (o.pixel_format == "yuv444p10le" && *o.prores_profile != "4444")
      return fail("4:4:4 pixels require the ProRes 4444 profile.");
  }
  return options;
}

// Scales the length to the export's rate, rounding down: 100 frames at 30 fps exported at 25 give
// 2500 / 30 = 83. Without a new rate, or with an unknown source rate, the length stays as it is.
// The product is taken in 128 bits, and a quotient too large for 64 bits becomes the maximum
// instead of wrapping.
std::uint64_t output_frame_count(std::uint64_t duration_in_frames, const std::optional<ExportOptions>& options,
                                 std::uint64_t source_fps) {
  if (!options || !options->fps || source_fps == 0) return duration_in_frames;
  auto n = (unsigned __int128)duration_in_frames * *options->fps / source_fps;
  return n > UINT64_MAX ? UINT64_MAX : std::uint64_t(n);
}

// Keeps only the stem of the last component and adds the encoder's extension: "cuts/Trip.mov/"
// with "mp4" gives "Trip.mp4". Only the last extension is dropped, so "a.b.mov" becomes "a.b.mp4".
std::string propose_export_file_name(std::string_view file_name, std::string_view extension) {
  // The last component: a trailing separator does not end the name.
  while (!file_name.empty() && file_name.back() == '/') file_name.remove_suffix(1);
  // filename() is empty for a path ending in a separator, hence the trimming above. A name made
  // only of slashes is empty by now and falls back to "video".
  const auto name = std::filesystem::path(std::string(file_name)).filename();
  // "." and ".." name folders, and stem() would return them whole, so they count as no name.
  std::string stem = name == "." || name == ".." ? std::string() : name.stem().string();
  if (stem.empty()) stem = "video";
  return stem + "." + std::string(extension);
}

}  // namespace nuvra::render
