/*
 * Pins down how export options travel from the page's JSON to a checked value and on to the
 * renderer's start message, along with the encoder profiles, the resulting frame count and the
 * proposed file name. The larger case sets sit in tables, and their loops name the failing row.
 * opts() feeds parsed JSON into the validation and start-message tests, so a parser failure shows
 * up there too. Sentences from the checks are compared whole, so rewording one breaks a test;
 * parser refusals are matched by a piece of their text.
 */
#include "render/export_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvra::render {
namespace {

using fw::Json;

struct ProfileCase {
  const char* encoder;
  render_runtime::EncoderFamily family;
  const char* extension;
  bool hardware;
};

TEST(EncoderProfile, EveryAcceptedEncoder) {
  using F = render_runtime::EncoderFamily;
  const std::vector<ProfileCase> cases = {
      {"libx264", F::H264, "mp4", false},
      {"h264_nvenc", F::H264, "mp4", true},
      {"h264_qsv", F::H264, "mp4", true},
      {"h264_amf", F::H264, "mp4", true},
      {"h264_videotoolbox", F::H264, "mp4", true},
      {"libx265", F::Hevc, "mp4", false},
      {"hevc_nvenc", F::Hevc, "mp4", true},
      {"hevc_qsv", F::Hevc, "mp4", true},
      {"hevc_amf", F::Hevc, "mp4", true},
      {"libsvtav1", F::Av1, "mp4", false},
      {"libaom-av1", F::Av1, "mp4", false},
      {"av1_nvenc", F::Av1, "mp4", true},
      {"av1_qsv", F::Av1, "mp4", true},
      {"av1_amf", F::Av1, "mp4", true},
      {"libvpx-vp9", F::Vp9, "webm", false},
      {"prores_ks", F::ProRes, "mov", false},
      {"gif", F::Gif, "gif", false},
  };
  // Guards the table against a lost row. An encoder newly accepted by encoder_profile fails
  // nothing here until it gets a row and this number is raised.
  ASSERT_EQ(cases.size(), 17u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoder);
    auto p = encoder_profile(c.encoder);
    // Must stop the test on failure, because the lines below read through p.
    ASSERT_TRUE(p);
    EXPECT_EQ(p->family, c.family);
    EXPECT_EQ(p->extension, c.extension);
    EXPECT_EQ(p->hardware, c.hardware);
  }
}

TEST(EncoderProfile, OtherNamesAreUnsupported) {
  // Near misses: wrong case, a trailing space, the empty name, a codec name instead of an encoder
  // name, and hevc_videotoolbox, which is refused although h264_videotoolbox is accepted.
  for (const char* name : {"LIBX264", "libx264 ", "", "h264", "mpeg4", "hevc_videotoolbox"}) {
    auto p = encoder_profile(name);
    ASSERT_FALSE(p) << name;
    EXPECT_EQ(p.error(), "Unsupported video encoder");
  }
}

// Turns a JSON literal into options through the real parser. It returns a value, so it cannot use
// an ASSERT macro, which needs a void function; a refusal is recorded as a failure and the caller
// goes on with empty options. A JSON null also ends up as empty options, so this helper cannot
// produce the "no options" case.
ExportOptions opts(const char* json) {
  auto parsed = parse_export_options(Json::parse(json));
  EXPECT_TRUE(parsed) << json << ": " << (parsed ? "" : parsed.error());
  return parsed && *parsed ? **parsed : ExportOptions{};
}

// One validation call and its expected answer. The encoder is part of each row because limits
// depend on it: a width of 7680 passes for libx264 but not for h264_nvenc, and CRF 0 passes for
// libx264 but not for h264_videotoolbox.
struct CheckCase {
  const char* encoder;
  const char* options;
  std::uint64_t source_fps;
  std::uint64_t frames;
  const char* error;  // nullptr: passes
};

// One row per check, in the checks' order, each with a case that also breaks
// a later check so the earlier sentence must win.
TEST(ValidateExportOptions, FirstFailingCheckAnswers) {
  // The frame-limit rows depend on the count after the rate change. 864000 frames at 30 fps
  // exported at 31 give 864000 x 31 / 30 = 892800, which is refused, while 30 fps leaves 864000,
  // which passes. From 432000 frames, 60 fps gives exactly 864000 and passes; 61 gives 878400 and
  // is refused. With a source rate of 0 the count stays 864000 even at 120 fps. The fps 31 row
  // also carries CRF 99, which a later check would refuse, so moving the frame check behind the
  // CRF check changes its answer.
  const std::vector<CheckCase> cases = {
      // 1: only one side given (an odd width would otherwise fail 2)
      {"libx264", R"({"width":1921})", 30, 300, "Set the export width and height together."},
      {"libx264", R"({"height":720})", 30, 300, "Set the export width and height together."},
      // 2: odd before range
      {"libx264", R"({"width":1921,"height":1080})", 30, 300, "Export dimensions must be even numbers."},
      {"libx264", R"({"width":9,"height":8})", 30, 300, "Export dimensions must be even numbers."},
      // 3 and 4
      {"libx264", R"({"width":8,"height":8})", 30, 300, "Export width must be between 16 and 7680."},
      {"libx264", R"({"width":7682,"height":8000})", 30, 300, "Export width must be between 16 and 7680."},
      {"libx264", R"({"width":16,"height":7690})", 30, 300, "Export height must be between 16 and 7680."},
      // 5: per-encoder side limit
      {"libx264", R"({"width":7680,"height":16})", 30, 300, nullptr},
      {"h264_nvenc", R"({"width":7680,"height":16})", 30, 300,
       "This encoder supports at most 4096 pixels on either side."},
      {"h264_videotoolbox", R"({"width":4096,"height":4096})", 30, 300, nullptr},
      {"hevc_nvenc", R"({"width":7680,"height":4320})", 30, 300, nullptr},
      {"gif", R"({"width":1922,"height":1080,"fps":60})", 30, 300,
       "This encoder supports at most 1920 pixels on either side."},
      {"gif", R"({"width":1920,"height":1080})", 30, 300, nullptr},
      // 6
      {"gif", R"({"fps":60})", 30, 300, "Export frame rate must be between 5 and 50."},
      {"libx264", R"({"fps":4})", 30, 300, "Export frame rate must be between 5 and 120."},
      {"libx264", R"({"fps":121})", 30, 300, "Export frame rate must be between 5 and 120."},
      {"libx264", R"({"fps":120})", 30, 300, nullptr},
      // 7: frames after the frame-rate change
      {"libx264", R"({"fps":31,"rateControl":{"mode":"crf","value":99}})", 30, 864000,
       "This export would exceed the maximum number of frames."},
      {"libx264", R"({"fps":30})", 30, 864000, nullptr},
      {"libx264", R"({"fps":120})", 0, 864000, nullptr},
      {"libx264", R"({"fps":60})", 30, 432000, nullptr},
      {"libx264", R"({"fps":61})", 30, 432000, "This export would exceed the maximum number of frames."},
      // 8
      {"prores_ks", R"({"rateControl":{"mode":"crf","value":20}})", 30, 300,
       "This format does not use a quality or bitrate setting."},
      {"gif", R"({"rateControl":{"mode":"bitrate","kbps":5000},"speed":"x"})", 30, 300,
       "This format does not use a quality or bitrate setting."},
      // 9
      {"libx264", R"({"rateControl":{"mode":"bitrate","kbps":99}})", 30, 300,
       "Video bitrate must be between 100 and 400000."},
      {"libx264", R"({"rateControl":{"mode":"bitrate","kbps":400001}})", 30, 300,
       "Video bitrate must be between 100 and 400000."},
      {"hevc_qsv", R"({"rateControl":{"mode":"bitrate","kbps":400000}})", 30, 300, nullptr},
      // 10: CRF bounds by encoder
      {"h264_videotoolbox", R"({"rateControl":{"mode":"crf","value":0}})", 30, 300,
       "Quality (CRF) must be between 1 and 51."},
      {"libx264", R"({"rateControl":{"mode":"crf","value":0}})", 30, 300, nullptr},
      {"libx264", R"({"rateControl":{"mode":"crf","value":52}})", 30, 300, "Quality (CRF) must be between 0 and 51."},
      {"libvpx-vp9", R"({"rateControl":{"mode":"crf","value":63}})", 30, 300, nullptr},
      {"libx265", R"({"rateControl":{"mode":"crf","value":63}})", 30, 300, "Quality (CRF) must be between 0 and 51."},
      {"libsvtav1", R"({"rateControl":{"mode":"crf","value":64}})", 30, 300, "Quality (CRF) must be between 0 and 63."},
      {"av1_amf", R"({"rateControl":{"mode":"crf","value":52}})", 30, 300, "Quality (CRF) must be between 1 and 51."},
      // 11
      {"libx264", R"({"speed":"Fast","audioBitrateKbps":1})", 30, 300, "Unsupported speed preset."},
      {"libx264", R"({"speed":"balanced"})", 30, 300, nullptr},
      // 12
      {"libx264", R"({"audioBitrateKbps":63,"pixelFormat":"rgb24"})", 30, 300,
       "Audio bitrate must be between 64 and 512."},
      {"libx264", R"({"audioBitrateKbps":513})", 30, 300, "Audio bitrate must be between 64 and 512."},
      {"libx264", R"({"audioBitrateKbps":512})", 30, 300, nullptr},
      // 13: pixel formats by encoder
      {"libx264", R"({"pixelFormat":"yuv420p10le","proresProfile":"hq"})", 30, 300,
       "That pixel format is not available for this encoder."},
      {"hevc_nvenc", R"({"pixelFormat":"yuv420p10le"})", 30, 300,
       "That pixel format is not available for this encoder."},
      {"libx265", R"({"pixelFormat":"yuv420p10le"})", 30, 300, nullptr},
      {"libaom-av1", R"({"pixelFormat":"yuv420p10le"})", 30, 300, nullptr},
      {"gif", R"({"pixelFormat":"yuv420p"})", 30, 300, "That pixel format is not available for this encoder."},
      {"prores_ks", R"({"pixelFormat":"yuv420p"})", 30, 300, "That pixel format is not available for this encoder."},
      // 14, 15, 16
      {"libx264", R"({"proresProfile":"BOGUS"})", 30, 300, "A ProRes profile only applies to ProRes exports."},
      {"prores_ks", R"({"proresProfile":"HQ"})", 30, 300, "Unsupported ProRes profile."},
      {"prores_ks", R"({"pixelFormat":"yuv444p10le"})", 30, 300, nullptr},
      {"prores_ks", R"({"pixelFormat":"yuv444p10le","proresProfile":"hq"})", 30, 300,
       "4:4:4 pixels require the ProRes 4444 profile."},
      {"prores_ks", R"({"pixelFormat":"yuv444p10le","proresProfile":"4444"})", 30, 300, nullptr},
      {"prores_ks", R"({"pixelFormat":"yuv422p10le","proresProfile":"proxy"})", 30, 300, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.encoder) + " " + c.options);
    auto o = opts(c.options);
    // The options are wrapped into an engaged optional here, so even a row with few members goes
    // through the checks.
    auto r = validate_export_options(c.encoder, o, c.source_fps, c.frames);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      // Needed before the double dereference below: the first star opens the Expected, the second
      // the optional inside it.
      ASSERT_TRUE(r->has_value());
      // Validation hands the options back unchanged; it neither fills in defaults nor clamps
      // values. The comparison covers every member through the defaulted operator==.
      EXPECT_EQ(**r, o);
    }
  }
}

TEST(ValidateExportOptions, NoOptionsOrEmptyOptionsPassForEveryEncoder) {
  for (const char* e : {"libx264", "h264_nvenc", "libx265", "libsvtav1", "libvpx-vp9", "prores_ks", "gif"}) {
    auto none = validate_export_options(e, std::nullopt, 0, 1);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    // Without an fps member the source rate of 29 plays no part, so the count stays 864000, the
    // highest one that passes in the table above.
    auto empty = validate_export_options(e, ExportOptions{}, 29, 864000);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->has_value());
  }
  // No options: no check runs, not even the encoder lookup.
  EXPECT_TRUE(validate_export_options("nope", std::nullopt, 30, 300));
  // An engaged but empty ExportOptions is enough to reach the encoder lookup, whose sentence comes
  // back as it is.
  auto bad = validate_export_options("nope", ExportOptions{}, 30, 300);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Unsupported video encoder");
}

TEST(ExportOptions, CheckRangeSentence) {
  // Both bounds are inclusive, so a range of a single value accepts that value.
  EXPECT_TRUE(check_range("X", 5, 5, 5));
  // One below the minimum. The sentence carries the name and both bounds, but not the refused
  // value.
  auto r = check_range("Quality (CRF)", 0, 1, 51);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Quality (CRF) must be between 1 and 51.");
}

TEST(ExportOptions, OutputFrameCountFollowsTheFrameRateChange) {
  EXPECT_EQ(output_frame_count(300, std::nullopt, 30), 300u);
  EXPECT_EQ(output_frame_count(300, ExportOptions{}, 30), 300u);
  ExportOptions o;
  o.fps = 60;
  EXPECT_EQ(output_frame_count(300, o, 30), 600u);
  // A source rate of 0 must not be divided by; the timeline's own count is the answer.
  EXPECT_EQ(output_frame_count(300, o, 0), 300u);
  o.fps = 24;
  // 100 x 24 / 30 is exactly 80; 101 x 24 / 30 is 80.8 and also gives 80. Multiplying first
  // matters: 24 / 30 in integers would be 0.
  EXPECT_EQ(output_frame_count(100, o, 30), 80u);
  EXPECT_EQ(output_frame_count(101, o, 30), 80u);  // remainder dropped
}

struct ParseCase {
  const char* json;
  bool ok;
  // Left empty in the accepted rows, where the loop does not look at it.
  const char* error_part;  // a piece of the refusal text
};

TEST(ParseExportOptions, RefusesWhatIsNotTheRecord) {
  // A member set to null counts as absent, while a misspelt key such as `widht` is refused instead
  // of ignored. 4294967295 is the largest 32-bit value, so one more is refused, and 12.0 fails
  // because it is written as a floating-point number. In rateControl the order of the keys is
  // free, but mode decides which other key is allowed: kbps next to crf is an unknown field. Range
  // limits do not belong here; a width of 4294967295 parses.
  const std::vector<ParseCase> cases = {
      {"null", true, ""},
      {"{}", true, ""},
      {R"({"width":null,"speed":null,"rateControl":null})", true, ""},
      {R"({"width":4294967295})", true, ""},
      {R"({"width":4294967296})", false, "expected u32"},
      {R"({"width":-1})", false, "expected u32"},
      {R"({"width":12.0})", false, "floating point"},
      {R"({"width":"12"})", false, "invalid type"},
      {R"({"speed":3})", false, "invalid type"},
      {R"({"widht":1280})", false, "unknown field `widht`"},
      {"[]", false, "ExportOptions"},
      {"7", false, "ExportOptions"},
      {R"({"rateControl":{"mode":"crf","value":20}})", true, ""},
      {R"({"rateControl":{"value":20,"mode":"crf"}})", true, ""},
      {R"({"rateControl":{"mode":"bitrate","kbps":800}})", true, ""},
      {R"({"rateControl":{"mode":"crf","value":20,"extra":1}})", false, "unknown field `extra`"},
      {R"({"rateControl":{"mode":"crf","kbps":20}})", false, "unknown field `kbps`"},
      {R"({"rateControl":{"mode":"bitrate"}})", false, "missing field `kbps`"},
      {R"({"rateControl":{"value":20}})", false, "missing field `mode`"},
      {R"({"rateControl":{"mode":"CRF","value":20}})", false, "unknown variant `CRF`"},
      {R"({"rateControl":"crf"})", false, "RateControl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = parse_export_options(Json::parse(c.json));
    EXPECT_EQ(bool(r), c.ok);
    // Reads the error only when there is one; a row that was wrongly accepted has already failed
    // on the line above.
    if (!c.ok && !r) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
  // The table shows only that null is accepted. Here the result must also hold no options, which
  // validation lets through unchecked, unlike the empty object.
  auto none = parse_export_options(Json());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(ExportOptions, StartMessageFormKeepsOnlyPresentMembersInKeyOrder) {
  // The input has width before height and mode before kbps, so the sorted output cannot come from
  // keeping the input's order. Members that were not given leave no null behind.
  auto o = opts(R"({"width":1280,"height":720,"rateControl":{"mode":"bitrate","kbps":800},"speed":"fast"})");
  EXPECT_EQ(export_options_json(o).dump(),
            R"({"height":720,"rateControl":{"kbps":800,"mode":"bitrate"},"speed":"fast","width":1280})");
  auto crf = opts(R"({"rateControl":{"value":18,"mode":"crf"},"audioBitrateKbps":192,"fps":24})");
  EXPECT_EQ(export_options_json(crf).dump(),
            R"({"audioBitrateKbps":192,"fps":24,"rateControl":{"mode":"crf","value":18}})");
  EXPECT_EQ(export_options_json(ExportOptions{}).dump(), "{}");
}

TEST(ExportOptions, ProposedFileNames) {
  // Each row holds the file name, the extension and the expected proposal. Only the last extension
  // goes, so archive.tar.gz keeps archive.tar, and the lone leading dot of .hidden does not start
  // one. A trailing slash is ignored, which makes folder/ propose folder.mp4; / and .. leave no
  // usable stem and fall back to video.
  const std::vector<std::array<const char*, 3>> cases = {
      {"My Project", "mp4", "My Project.mp4"},
      {"trailer.final", "mov", "trailer.mov"},
      {"", "webm", "video.webm"},
      {".hidden", "mp4", ".hidden.mp4"},
      {"archive.tar.gz", "gif", "archive.tar.gif"},
      {"folder/clip.mp4", "mp4", "clip.mp4"},
      {"folder/", "mp4", "folder.mp4"},
      {"/", "mp4", "video.mp4"},
      {"..", "mp4", "video.mp4"},
  };
  for (const auto& [in, ext, want] : cases) EXPECT_EQ(propose_export_file_name(in, ext), want) << in;
}

}  // namespace
}  // namespace nuvra::render
