/*
 * Feeds hand-written JSON reports to the parser, so no ffprobe process and no media file is
 * needed. Two small helpers wrap stream and format fragments into a full report, and tables of
 * cases cover rotation, duration, stream choice and failure texts. Each table row is printed on
 * failure, which shows the fragment that broke.
 */
#include "native_media/probe.h"

#include <gtest/gtest.h>

namespace nuvra::native_media {
namespace {

// `extra` goes in just before the closing brace, so it must be empty or start with a comma.
std::string video(const std::string& extra) {
  return R"({"codec_type":"video","width":1920,"height":1080)" + extra + "}";
}
// Both arguments are pasted in as raw JSON, which lets a test pass null or an empty object as the
// format.
std::string report(const std::string& streams, const std::string& format = R"({"duration":"10"})") {
  return R"({"streams":[)" + streams + R"(],"format":)" + format + "}";
}

TEST(ProbeOutput, QuarterTurnsSwapTheDisplayedSize) {
  struct Case {
    const char* side_data;
    bool swapped;
  } cases[] = {
      {R"([{"rotation":-90}])", true},
      {R"([{"rotation":90}])", true},
      {R"([{"rotation":270}])", true},
      {R"([{"rotation":90.7}])", true},
      {R"([{"rotation":"-90"}])", true},
      {R"([{"rotation":0}])", false},
      {R"([{"rotation":180}])", false},
      {R"([{"side_data_type":"Display Matrix"},{"rotation":90}])", true},
      {R"([{"rotation":180},{"rotation":90}])", true},
      {R"([{"rotation":"sideways"}])", false},
      {R"({"rotation":90})", false},  // not a list
  };
  // The fragments cover both signs, a fraction, text and lists in which the quarter turn comes
  // second: an entry of 180 degrees or without a rotation must not end the search. Rows that don't
  // swap must keep 1920 by 1080.
  for (const auto& c : cases) {
    auto p = parse_probe_output(report(video(std::string(R"(,"side_data_list":)") + c.side_data)));
    ASSERT_TRUE(p) << c.side_data;
    EXPECT_EQ(p->width, c.swapped ? 1080u : 1920u) << c.side_data;
    EXPECT_EQ(p->height, c.swapped ? 1920u : 1080u) << c.side_data;
  }
}

TEST(ProbeOutput, TheFormatDurationWinsElseTheLongestStream) {
  // The fallback must be 6.25, the longer of the first picture and the sound. A result of 99 would
  // mean that the ignored stream's duration was counted.
  const std::string streams = video(R"(,"duration":"4.5")") + R"(,{"codec_type":"audio","duration":"6.25"})" +
                              R"(,{"codec_type":"video","duration":"99"})";  // a second picture is ignored
  struct Case {
    const char* format;
    double duration;
  } cases[] = {
      {R"({"duration":"12.5"})", 12.5},
      {R"({"duration":12.5})", 12.5},
      {R"({"duration":" 3 "})", 3},
      {R"({"duration":"N/A"})", 6.25},
      {R"({"duration":"0"})", 6.25},
      {R"({"duration":-1})", 6.25},
      {R"({"duration":"inf"})", 6.25},
      {R"({})", 6.25},
      {R"(null)", 6.25},
  };
  // The fallback is reached in different ways: "N/A" is no number, "inf" is one but not finite,
  // zero and -1 are not positive, and a null format has no fields at all.
  for (const auto& c : cases) {
    auto p = parse_probe_output(report(streams, c.format));
    ASSERT_TRUE(p) << c.format;
    EXPECT_DOUBLE_EQ(p->duration, c.duration) << c.format;
  }
  // "nan" is read as a number, then skipped as a duration, so 0 remains. The call still succeeds,
  // because the stream itself counts as sound.
  auto nothing = parse_probe_output(report(R"({"codec_type":"audio","duration":"nan"})", "{}"));
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->duration, 0);
}

TEST(ProbeOutput, StreamKindsAndSizes) {
  auto audio_only = parse_probe_output(report(R"({"codec_type":"audio"})"));
  ASSERT_TRUE(audio_only);
  EXPECT_FALSE(audio_only->has_video);
  EXPECT_TRUE(audio_only->has_audio);
  EXPECT_EQ(audio_only->width, 0u);
  EXPECT_EQ(audio_only->height, 0u);

  auto second_larger = parse_probe_output(
      report(R"({"codec_type":"video","width":320,"height":240},{"codec_type":"video","width":4000,"height":3000})"));
  // The first picture stream is used even when a later one is larger.
  ASSERT_TRUE(second_larger);
  EXPECT_EQ(second_larger->width, 320u);
  EXPECT_EQ(second_larger->height, 240u);

  // Cover art: a picture stream marked as attached is not video.
  auto cover = parse_probe_output(report(
      R"({"codec_type":"audio"},{"codec_type":"video","width":600,"height":600,"disposition":{"attached_pic":1}})"));
  // The audio stream is what makes this report valid; cover art alone would end in "no audio or
  // video stream".
  ASSERT_TRUE(cover);
  EXPECT_FALSE(cover->has_video);
  EXPECT_EQ(cover->width, 0u);
  EXPECT_EQ(cover->height, 0u);
  // After the cover, a real picture stream counts.
  auto cover_then_video =
      parse_probe_output(report(R"({"codec_type":"video","width":600,"height":600,"disposition":{"attached_pic":1}},)"
                                R"({"codec_type":"video","width":320,"height":240,"disposition":{"attached_pic":0}})"));
  // The cover is skipped before a video is marked as found, so it doesn't take the place of the
  // real picture that follows.
  ASSERT_TRUE(cover_then_video);
  EXPECT_TRUE(cover_then_video->has_video);
  EXPECT_EQ(cover_then_video->width, 320u);

  // Sizes out of range are clamped, not refused: a negative one becomes 0 and 1e12 the largest
  // 32-bit value.
  auto odd_sizes = parse_probe_output(report(R"({"codec_type":"video","width":-5,"height":1e12})"));
  ASSERT_TRUE(odd_sizes);
  EXPECT_EQ(odd_sizes->width, 0u);
  EXPECT_EQ(odd_sizes->height, 4294967295u);

  // Text is read as a decimal and loses its fraction, while a boolean is not a number and leaves
  // 0.
  auto text_sizes = parse_probe_output(report(R"({"codec_type":"video","width":"640.9","height":true})"));
  ASSERT_TRUE(text_sizes);
  EXPECT_EQ(text_sizes->width, 640u);
  EXPECT_EQ(text_sizes->height, 0u);
}

TEST(ProbeOutput, FailureTexts) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {"", "ffprobe output is not JSON"},
      {"{\"streams\":[", "ffprobe output is not JSON"},
      {R"({"streams":[{"codec_type":"subtitle"},{"codec_type":"data"}]})", "no audio or video stream"},
      {R"({"streams":[{"codec_type":"Video"},{"codec_type":1},"audio"]})", "no audio or video stream"},
      {R"({"streams":{"codec_type":"video"}})", "no audio or video stream"},
      {R"([1,2])", "no audio or video stream"},
  };
  // The first two are broken JSON. The others parse but hold no usable stream: the kind is
  // compared case-sensitively, so "Video" fails, a numeric kind or a bare string is passed over,
  // and `streams` must be a list within an object.
  for (const auto& c : cases) {
    auto p = parse_probe_output(c.json);
    ASSERT_FALSE(p) << c.json;
    EXPECT_EQ(p.error(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace nuvra::native_media
