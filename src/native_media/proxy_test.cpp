/*
 * Checks the argument vectors that proxy_args builds and the order of the candidate encoders. One
 * test pins the complete libx264 vector; the others pick out the parts that change with the audio
 * flag or the encoder index. The last one ties the list's final entry to kLibx264 and that index
 * to its FFmpeg name.
 */
#include "native_media/proxy.h"

#include <gtest/gtest.h>

#include "native_media/encoders.h"

namespace nuvra::native_media {
namespace {

TEST(ProxyArgs, Libx264WithAudio) {
  const std::vector<std::string> head{"-hide_banner", "-i", "/s.src"};
  const std::vector<std::string> want{
      "-hide_banner",
      "-i",
      "/s.src",
      "-map",
      "0:V:0",
      "-map",
      "0:a:0",
      "-vf",
      "scale=w='if(gte(iw,ih),-2,min(540,iw))':h='if(gte(iw,ih),min(540,ih),-2)':flags=bilinear,format=yuv420p",
      "-c:v",
      "libx264",
      "-preset",
      "ultrafast",
      "-tune",
      "fastdecode",
      "-crf",
      "26",
      "-g",
      "6",
      "-keyint_min",
      "1",
      "-bf",
      "0",
      "-fps_mode",
      "passthrough",
      "-c:a",
      "aac",
      "-b:a",
      "128k",
      "-ac",
      "2",
      "-ar",
      "48000",
      "-sn",
      "-dn",
      "-map_metadata",
      "-1",
      "-max_muxing_queue_size",
      "1024",
      "-movflags",
      "+faststart",
      "-f",
      "mp4",
      "/p.mp4.part"};
  // Order counts in this comparison: FFmpeg applies options to the next file named on the command
  // line, so the output path has to close the vector.
  EXPECT_EQ(proxy_args(head, kLibx264, true, "/p.mp4.part"), want);
}

TEST(ProxyArgs, NoAudioMapsVideoOnlyAndDropsSound) {
  const auto a = proxy_args({}, kLibx264, false, "/p.mp4.part");
  // With sound there are two maps, 0:V:0 and 0:a:0; without it only the video map may stay.
  EXPECT_EQ(std::count(a.begin(), a.end(), "-map"), 1);
  EXPECT_NE(std::find(a.begin(), a.end(), "-an"), a.end());
  EXPECT_EQ(std::find(a.begin(), a.end(), "-c:a"), a.end());
}

TEST(ProxyArgs, HardwareEncodersUseTheirOwnOptionsAndPixelFormat) {
  struct Case {
    std::size_t index;
    std::vector<std::string> tail;  // from "-c:v" to "-g"
    const char* format;
  } cases[] = {
      {0, {"h264_nvenc", "-preset", "p1", "-rc", "vbr", "-cq", "26", "-b:v", "0"}, "format=yuv420p"},
      {1, {"h264_qsv", "-preset", "veryfast", "-global_quality", "26"}, "format=nv12"},
      {2, {"h264_amf", "-quality", "speed", "-rc", "cqp", "-qp_i", "24", "-qp_p", "26"}, "format=yuv420p"},
      {3, {"h264_videotoolbox", "-realtime", "1", "-b:v", "3M"}, "format=yuv420p"},
  };
  for (const Case& c : cases) {
    const auto a = proxy_args({}, c.index, false, "/o");
    auto cv = std::find(a.begin(), a.end(), "-c:v");
    auto g = std::find(a.begin(), a.end(), "-g");
    ASSERT_NE(cv, a.end());
    // Starts after "-c:v" and stops before "-g", so an extra option slipped in between fails the
    // case as surely as a missing one.
    EXPECT_EQ(std::vector<std::string>(cv + 1, g), c.tail);
    const std::string& vf = *(std::find(a.begin(), a.end(), "-vf") + 1);
    EXPECT_TRUE(vf.ends_with(c.format)) << vf;
  }
}

TEST(PreferredEncoders, Libx264IsAlwaysLast) {
  const auto list = preferred_h264_encoders("/usr/bin/ffmpeg");
  ASSERT_FALSE(list.empty());
  // run_proxy_transcode takes candidates in list order, so the software encoder is reached only
  // after those before it have failed.
  EXPECT_EQ(list.back(), kLibx264);
  EXPECT_EQ(h264_encoders()[kLibx264].name, "libx264");
}

}  // namespace
}  // namespace nuvra::native_media
