// The media probe against the system's ffprobe (through a stand-in renderer
// runtime) on media made here with lavfi.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "native_media/ffmpeg_runner.h"
#include "native_media/probe.h"
#include "native_media/tools.h"
#include "runtime/child_process.h"
#include "support/lavfi_media.h"
#include "support/render_runtime.h"
#include "support/temp_dir.h"

namespace nuvra::test {
namespace {

using native_media::MediaProbe;
using native_media::probe_media_file;

// Checks the media probe and the FFmpeg runner on small clips built once for the whole suite. The
// static setup makes a temporary folder, a renderer runtime inside it and the media files, and the
// tests reach these through file() and probe(). Failures of the tool itself are staged with shell
// scripts standing in for ffprobe, while the runner tests start the runtime's ffmpeg directly. The
// tests share the folder, so a clip changed by one of them would be seen changed by those after
// it.
class MediaProbeTest : public ::testing::Test {
 protected:
  // The folder comes first because the runtime and the clips are placed in it. The order among the
  // clips matters too: rotated.mp4 is copied from plain.mp4, and both corrupt.src and playlist.src
  // depend on av.mp4.
  static void SetUpTestSuite() {
    dir_ = new TempDir("nuvra-probe");
    runtime_ = new RenderRuntime(make_render_runtime(dir_->path() / "resources"));
    auto& d = *dir_;
    make_test_video(d / "av.mp4", 2, true);
    make_test_video(d / "v.mp4", 1, false);
    make_test_wav(d / "tone.wav", 12000);
    make_audio_with_cover(d / "cover.mp3", 1);
    make_test_video(d / "plain.mp4", 1, false);
    // The streams are copied, so the stored frames stay 320x240 and the turn exists only as
    // metadata. The probe has to apply it to report 240x320.
    run_system_ffmpeg(
        {"-i", (d / "plain.mp4").string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", (d / "rotated.mp4").string()});
    // One frame at 25 frames per second lasts 1/25 = 0.04 s, the duration expected below.
    run_system_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "1", "-c:v", "libx264",
                       (d / "one-frame.mp4").string()});
    // The start of a file whose index is at its end: no index, no media.
    std::string whole = read_file(d / "av.mp4");
    write_file(d / "corrupt.src", whole.substr(0, 2048));
    // A playlist naming a local file by absolute path, saved as a download.
    write_file(d / "playlist.src",
               "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" + (d / "av.mp4").string() + "\n#EXT-X-ENDLIST\n");
  }
  static void TearDownTestSuite() {
    // The runtime was built inside the folder, so it goes before the folder does.
    delete runtime_;
    delete dir_;
  }
  static std::filesystem::path file(const std::string& name) { return dir_->path() / name; }
  static Expected<MediaProbe, std::string> probe(const std::string& name) {
    return probe_media_file(runtime_->ffprobe(), file(name));
  }
  // Writes an executable shell script that plays ffprobe with the given body. The mode is set
  // because the probe starts the file as a program.
  std::filesystem::path fake_ffprobe(const std::string& body) {
    auto p = file("fake-ffprobe-" + std::to_string(++fakes_));
    write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
  }

  static TempDir* dir_;
  static RenderRuntime* runtime_;
  // GoogleTest makes a new fixture object for each test, so the numbering restarts at 1 in every
  // test although the folder is shared.
  int fakes_ = 0;
};
TempDir* MediaProbeTest::dir_ = nullptr;
RenderRuntime* MediaProbeTest::runtime_ = nullptr;

TEST_F(MediaProbeTest, ReportsDurationDisplayedSizeAndStreamKinds) {
  struct Case {
    const char* name;
    double duration;
    double tolerance;
    std::uint32_t width, height;
    bool video, audio;
  } cases[] = {
      {"av.mp4", 2.0, 0.1, 320, 240, true, true},        {"v.mp4", 1.0, 0.05, 320, 240, true, false},
      {"tone.wav", 1.5, 0.0, 0, 0, false, true},   // 12,000 samples at 8 kHz
      {"cover.mp3", 1.0, 0.1, 0, 0, false, true},  // the cover is not video
      {"rotated.mp4", 1.0, 0.05, 240, 320, true, false}, {"one-frame.mp4", 0.04, 0.001, 320, 240, true, false},
  };
  for (const auto& c : cases) {
    auto p = probe(c.name);
    // A fatal check, since the lines below dereference the result. A failing case therefore ends
    // the loop, and its name is in the message.
    ASSERT_TRUE(p) << c.name << ": " << p.error();
    // The WAV's tolerance of 0.0 demands exactly 1.5 s, while the encoded clips may differ
    // slightly from their nominal length.
    EXPECT_NEAR(p->duration, c.duration, c.tolerance) << c.name;
    EXPECT_EQ(p->width, c.width) << c.name;
    EXPECT_EQ(p->height, c.height) << c.name;
    EXPECT_EQ(p->has_video, c.video) << c.name;
    EXPECT_EQ(p->has_audio, c.audio) << c.name;
  }
}

TEST_F(MediaProbeTest, ACorruptFileIsFfprobesFailure) {
  auto p = probe("corrupt.src");
  ASSERT_FALSE(p);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(p.error().rfind("ffprobe failed: ", 0), 0u) << p.error();
  std::string tail = file("corrupt.src").string() + ": Invalid data found when processing input";
  EXPECT_EQ(p.error().substr(p.error().size() - tail.size()), tail);
}

TEST_F(MediaProbeTest, APlaylistIsNotFollowedToTheFilesItNames) {
  auto p = probe("playlist.src");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().rfind("ffprobe failed: ", 0), 0u) << p.error();
  EXPECT_NE(p.error().find("Format not on whitelist"), std::string::npos) << p.error();
  // The refusal without the list FFmpeg quotes: it reads in a line.
  EXPECT_EQ(p.error().find("3dostr"), std::string::npos) << p.error();
  EXPECT_LT(p.error().size(), 200u) << p.error();
}

// Every demuxer of the system's FFmpeg is either let through for downloaded
// sources or one of those that open other files, URLs or devices; a new
// FFmpeg with demuxers of its own fails here until they are reviewed.
TEST_F(MediaProbeTest, EveryDemuxerOfThisFfmpegIsReviewed) {
  const std::set<std::string> refused = {
      "concat", "dash",         "hls",       "imf",     "webm_dash_manifest",  // playlists and manifests
      "image2",                                                                // image sequences
      "rtp",    "rtsp",         "sap",       "sdp",                            // sessions
      "vobsub", "mlv",                                                         // sidecar files
      "alsa",   "fbdev",        "iec61883",  "jack",    "kmsgrab",
      "lavfi",  "libcdio",      "libdc1394", "openal",  "oss",
      "pulse",  "video4linux2", "v4l2",      "x11grab",  // devices
  };
  std::set<std::string> allowed;
  std::istringstream list(native_media::kSourceFormatWhitelist);
  for (std::string name; std::getline(list, name, ',');) allowed.insert(name);

  rt::SpawnOptions o;
  o.program = kSystemFfmpeg;
  o.args = {"-hide_banner", "-demuxers"};
  auto run = rt::run_captured(o, std::chrono::minutes(1));
  ASSERT_TRUE(run && run->status.success());
  std::istringstream lines(run->out);
  std::size_t seen = 0;
  bool past_header = false;
  for (std::string line; std::getline(lines, line);) {
    // The legend above the dashes has lines with a D of their own, which would be read as demuxers
    // if the header were not skipped.
    if (line.find("--") != std::string::npos) {
      past_header = true;
      continue;
    }
    std::istringstream words(line);
    std::string flags, names;
    if (!past_header || !(words >> flags >> names) || flags.find('D') == std::string::npos) continue;
    // One row can carry several names for a demuxer, such as "matroska,webm"; each name is looked
    // up and counted by itself.
    std::istringstream each(names);
    for (std::string name; std::getline(each, name, ',');) {
      ++seen;
      // The sum is zero only for a name in neither set. The loop at the end rules out a name in
      // both, so together they put each listed name in exactly one. A refused name this FFmpeg
      // lacks does no harm.
      EXPECT_NE(allowed.count(name) + refused.count(name), 0u) << name << " is not reviewed";
    }
  }
  // Guards against a vacuous pass: if the listing could not be parsed, the loop above would have
  // checked nothing.
  EXPECT_GT(seen, 300u);
  for (const auto& name : refused) EXPECT_EQ(allowed.count(name), 0u) << name << " opens other files";
}

TEST_F(MediaProbeTest, FailuresOfTheToolItself) {
  auto missing = probe_media_file(file("no-such-ffprobe"), file("av.mp4"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "ffprobe could not start: No such file or directory");

  std::string long_error(500, 'x');
  // Puts a two-byte é in front, making 499 characters in 500 bytes. The expected 301 bytes are é
  // plus 299 x, which is 300 characters: the cut counts characters, not bytes. The spaces and
  // newlines printed around the text must be trimmed as well.
  long_error.replace(0, 2, "\xc3\xa9");
  auto verbose =
      probe_media_file(fake_ffprobe("printf '  %s\\n\\n' '" + long_error + "' >&2; exit 1\n"), file("av.mp4"));
  ASSERT_FALSE(verbose);
  EXPECT_EQ(verbose.error(), "ffprobe failed: " + long_error.substr(0, 301));

  // Octal 377 is the byte 0xFF, which cannot occur in UTF-8; the message must carry U+FFFD in its
  // place.
  auto not_utf8 = probe_media_file(fake_ffprobe("printf 'bad \\377 byte' >&2; exit 2\n"), file("av.mp4"));
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error(), "ffprobe failed: bad \xEF\xBF\xBD byte");

  // This script exits with 0, so the error has to come from parsing the output and not from the
  // exit status.
  auto not_json = probe_media_file(fake_ffprobe("echo 'streams: none'\n"), file("av.mp4"));
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error(), "ffprobe output is not JSON");

  // A stalled ffprobe is ended; its group goes with it.
  auto hung = probe_media_file(fake_ffprobe("sleep 1000 & wait\n"), file("av.mp4"), std::chrono::milliseconds(1000));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "ffprobe timed out after 1 s");
}

// The runner with the system's FFmpeg: the same source rules as the probe.
TEST_F(MediaProbeTest, FfmpegRunsReportProgressAndRefusePlaylists) {
  using namespace native_media;
  std::atomic<bool> cancel{false};
  std::vector<double> progress;
  auto args = ffmpeg_source_args(file("av.mp4"));
  // The null muxer discards the output, so the clip is read to its end without a file being
  // written.
  args.insert(args.end(), {"-f", "null", "-"});
  auto out = run_ffmpeg_child(
      runtime_->ffmpeg(), args, drain_pipe, [&](double t) { progress.push_back(t); }, cancel);
  ASSERT_TRUE(out.is_finished()) << out.text;
  // Fatal because back() on an empty vector is undefined.
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_NEAR(progress.back(), 2.0, 0.1);

  args = ffmpeg_source_args(file("playlist.src"));
  args.insert(args.end(), {"-f", "null", "-"});
  out = run_ffmpeg_child(
      runtime_->ffmpeg(), args, drain_pipe, [](double) {}, cancel);
  ASSERT_TRUE(out.is_failed());
  EXPECT_NE(out.text.find("not on whitelist"), std::string::npos) << out.text;
  // The first occurrence must also be the end of the text, so the reason appears once and nothing
  // follows it.
  EXPECT_EQ(out.text.find("Invalid argument"), out.text.size() - std::string("Invalid argument").size()) << out.text;
}

TEST_F(MediaProbeTest, ACancelledFfmpegIsKilledAndReaped) {
  using namespace native_media;
  std::atomic<bool> cancel{false};
  std::atomic<bool> started{false};
  // Read at its own pace, so it runs until cancelled.
  auto args = to_arg_vec(FFMPEG_BASE_ARGS);
  // Input options apply to the -i that follows them, so -re and the endless loop stand before it.
  args.insert(args.end(), {"-re", "-stream_loop", "-1", "-i", file("av.mp4").string(), "-f", "null", "-"});
  // Waits for the first progress report, so that the cancel meets an FFmpeg already at work. After
  // 60 s it cancels anyway; otherwise a run without progress would never end, and the check of
  // started reports that case.
  std::thread canceller([&] {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !started && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel = true;
  });
  auto out = run_ffmpeg_child(
      runtime_->ffmpeg(), args, drain_pipe, [&](double) { started = true; }, cancel);
  // Joined before the checks: the thread uses locals by reference, and destroying a joinable
  // std::thread terminates the program.
  canceller.join();
  EXPECT_TRUE(out.is_cancelled()) << out.text;
  EXPECT_TRUE(started);
}

}  // namespace
}  // namespace nuvra::test
