// The analysis branch against the system's FFmpeg through the stand-in
// runtime: sprite and peaks from real lavfi media, read back independently.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "integration/native_media_fixture.h"
#include "native_media/analysis.h"
#include "native_media/peaks.h"
#include "native_media/probe.h"
#include "support/swapped_file.h"

namespace nuvra::native_media {
namespace {

namespace fs = std::filesystem;
using test::read_file;

class AnalysisBranch : public test::MediaPassFixture {
 protected:
  MediaProbe probe(const fs::path& p) {
    auto r = probe_media_file(runtime.ffprobe(), p);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : MediaProbe{};
  }
  Expected<void, std::string> run(const fs::path& src, const MediaProbe& pr) {
    return run_analysis_branch(service, key, src, runtime.ffmpeg(), pr, cancel);
  }
  Expected<void, std::string> run(const fs::path& src) { return run(src, probe(src)); }
  fs::path sprite() { return sprite_path(root, key); }
  fs::path peaks() { return peaks_path(root, key); }
  fs::path record() { return analysis_json_path(root, key); }
  std::vector<fs::path> part_files() {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(root / "analysis"))
      if (e.path().extension() == ".part") out.push_back(e.path());
    return out;
  }
  PeaksBlob read_peaks() {
    const std::string b = read_file(peaks());
    auto blob = decode_peaks_blob(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
    EXPECT_TRUE(blob);
    EXPECT_EQ(b.size(), 16 + 4 * (blob ? blob->pairs.size() : 0));
    return blob.value_or(PeaksBlob{});
  }
};

// The samples of a PCM WAV's "data" chunk.
std::vector<std::int16_t> wav_samples(const fs::path& p) {
  const std::string b = read_file(p);
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    std::uint32_t len;
    std::memcpy(&len, b.data() + at + 4, 4);
    if (b.compare(at, 4, "data") == 0) {
      std::vector<std::int16_t> s(std::min<std::size_t>(len, b.size() - at - 8) / 2);
      if (!s.empty()) std::memcpy(s.data(), b.data() + at + 8, s.size() * 2);
      return s;
    }
    at += 8 + len + (len & 1);
  }
  return {};
}

std::vector<PeakPair> reduce(const std::vector<std::int16_t>& s) {
  std::vector<PeakPair> out;
  for (std::size_t i = 0; i < s.size(); i += 80) {
    auto b = s.begin() + static_cast<std::ptrdiff_t>(i);
    auto e = s.begin() + static_cast<std::ptrdiff_t>(std::min(s.size(), i + 80));
    out.push_back({*std::min_element(b, e), *std::max_element(b, e)});
  }
  return out;
}

TEST_F(AnalysisBranch, VideoWithSoundGivesSpriteAndPeaks) {
  const fs::path src = stage(test::make_test_video(dir / "v.mp4", 2, true));
  ASSERT_TRUE(run(src));

  const MediaEntry e = entry();
  EXPECT_TRUE(e.analysis.is(MediaWorkState::Kind::Ready));
  ASSERT_TRUE(e.meta && e.meta->sprite && e.meta->peaks);
  const SpriteMeta want_sprite{0.25, 8, 8, 1, 96, 128, "thumbs/" + key + ".jpg"};
  EXPECT_EQ(*e.meta->sprite, want_sprite);
  EXPECT_EQ(e.meta->width, 320u);
  EXPECT_EQ(e.meta->height, 240u);
  EXPECT_TRUE(e.meta->hasVideo && e.meta->hasAudio);

  // The sprite's real size: eight 128x96 tiles in one row.
  const fw::Json s = test::ffprobe_json(sprite(), {"-show_entries", "stream=codec_name,width,height"});
  ASSERT_TRUE(s.contains("streams")) << s.dump();
  EXPECT_EQ(s["streams"][0]["codec_name"], "mjpeg");
  EXPECT_EQ(s["streams"][0]["width"], 1024);
  EXPECT_EQ(s["streams"][0]["height"], 96);

  const PeaksBlob blob = read_peaks();
  EXPECT_EQ(blob.window_ms, 10);
  EXPECT_EQ(blob.sample_rate, 8000u);
  EXPECT_EQ(e.meta->peaks->count, blob.pairs.size());
  EXPECT_NEAR(static_cast<double>(blob.pairs.size()), 200, 3);  // 2 s of audio
  // A 440 Hz tone swings well away from zero in every 10 ms window (the
  // encoder's edges aside).
  for (std::size_t i = 5; i + 5 < blob.pairs.size(); ++i) EXPECT_LT(blob.pairs[i].min, -1000) << i;

  EXPECT_EQ(read_file(record()), serialize_analysis_meta(*e.meta).dump());
  EXPECT_TRUE(part_files().empty());

  const auto ups = seen();
  ASSERT_GE(ups.size(), 2u);
  EXPECT_EQ(ups.front().analysis, MediaWorkState::running(0.5));
  EXPECT_TRUE(ups.back().analysis.is(MediaWorkState::Kind::Ready));
}

TEST_F(AnalysisBranch, EveryPairMatchesAnIndependentReductionOfThePcm) {
  struct Case {
    int samples;
    std::size_t pairs;
  } cases[] = {{8000, 100}, {8001, 101}, {12345, 155}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    const fs::path src = stage(test::make_test_wav(dir / ("a" + std::to_string(c.samples) + ".wav"), c.samples));
    const auto pcm = wav_samples(src);
    ASSERT_EQ(pcm.size(), static_cast<std::size_t>(c.samples));
    ASSERT_TRUE(run(src));
    const PeaksBlob blob = read_peaks();
    EXPECT_EQ(blob.pairs.size(), c.pairs);
    EXPECT_EQ(blob.pairs, reduce(pcm));
    const MediaEntry e = entry();
    ASSERT_TRUE(e.meta);
    EXPECT_FALSE(e.meta->hasVideo);
    EXPECT_FALSE(e.meta->sprite);
    EXPECT_EQ(e.meta->peaks, (PeaksMeta{10, 8000, static_cast<std::uint32_t>(c.pairs)}));
    EXPECT_TRUE(e.proxy.is(MediaWorkState::Kind::Skipped));
    EXPECT_FALSE(fs::exists(sprite()));
  }
}

TEST_F(AnalysisBranch, VideoWithoutSoundWritesNoPeaks) {
  const fs::path src = stage(test::make_test_video(dir / "v.mp4", 1, false));
  ASSERT_TRUE(run(src));
  const MediaEntry e = entry();
  ASSERT_TRUE(e.meta);
  EXPECT_FALSE(e.meta->hasAudio);
  EXPECT_FALSE(e.meta->peaks);
  EXPECT_TRUE(e.meta->sprite);
  EXPECT_FALSE(fs::exists(peaks()));
}

TEST_F(AnalysisBranch, OneFrameClipGivesOneTile) {
  const fs::path src = source("one.src");
  test::run_system_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "1", "-c:v", "libx264",
                           "-pix_fmt", "yuv420p", "-f", "mp4", src.string()});
  ASSERT_TRUE(run(src));
  const MediaEntry e = entry();
  ASSERT_TRUE(e.meta && e.meta->sprite);
  EXPECT_EQ(e.meta->sprite->count, 1u);
  EXPECT_EQ(e.meta->sprite->columns, 1u);
  EXPECT_EQ(e.meta->sprite->rows, 1u);
  EXPECT_EQ(e.meta->sprite->tileWidth, 128u);
  EXPECT_EQ(jpeg_pixel_width(rt::Fd(::open(sprite().c_str(), O_RDONLY | O_CLOEXEC))), 128u);
}

TEST_F(AnalysisBranch, CoverArtIsNotVideo) {
  const fs::path src = stage(test::make_audio_with_cover(dir / "cover.mp3", 1));
  const MediaProbe pr = probe(src);
  EXPECT_FALSE(pr.has_video);
  ASSERT_TRUE(run(src, pr));
  const MediaEntry e = entry();
  ASSERT_TRUE(e.meta);
  EXPECT_FALSE(e.meta->sprite);
  EXPECT_TRUE(e.meta->peaks);
  EXPECT_EQ(e.meta->width, 0u);
  EXPECT_FALSE(fs::exists(sprite()));
}

TEST_F(AnalysisBranch, SpriteComesFromTheVideoNotTheCoverArt) {
  // A clip whose first video stream is a 64x64 cover picture.
  const fs::path clip = test::make_test_video(dir / "clip.mp4", 1, false);
  const fs::path cover = dir / "cover.png";
  test::run_system_ffmpeg({"-f", "lavfi", "-i", "color=c=red:size=64x64", "-frames:v", "1", cover.string()});
  const fs::path src = source("both.src");
  test::run_system_ffmpeg({"-i", cover.string(), "-i", clip.string(), "-map", "0:v", "-map", "1:v", "-c", "copy",
                           "-disposition:v:0", "attached_pic", "-f", "mp4", src.string()});
  ASSERT_TRUE(run(src));
  const MediaEntry e = entry();
  ASSERT_TRUE(e.meta && e.meta->sprite);
  EXPECT_EQ(e.meta->sprite->tileWidth, 128u);  // 320x240 scaled to 96 high, not the square cover
}

TEST_F(AnalysisBranch, CancelRemovesTheSpritePartAndWritesNoRecord) {
  const fs::path src = stage(test::make_test_video(dir / "v.mp4", 2, true));
  on_update = [this](const MediaEntry&) { cancel->store(true); };  // at the first update, before FFmpeg runs
  auto r = run(src);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  EXPECT_TRUE(part_files().empty());
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_FALSE(fs::exists(sprite()));
}

TEST_F(AnalysisBranch, StaleSpritePartIsNeverCommitted) {
  test::write_file(part_path(sprite()), "left by an earlier crash");
  // An FFmpeg that succeeds without writing a frame.
  const fs::path ffmpeg = fake_ffmpeg("exit 0");
  const MediaProbe pr{2, 320, 240, true, true};
  ASSERT_TRUE(run_analysis_branch(service, key, source("v.src"), ffmpeg, pr, cancel));
  const MediaEntry e = entry();
  ASSERT_TRUE(e.meta);
  EXPECT_FALSE(e.meta->sprite);
  EXPECT_FALSE(fs::exists(sprite()));
  EXPECT_FALSE(fs::exists(part_path(sprite())));
  EXPECT_EQ(read_peaks().pairs.size(), 0u);
}

// What FFmpeg left where the sprite belongs counts only as a regular file
// below the cache: a link out of it, a FIFO, a link to /dev/zero or a folder
// is no sprite, found at once, and nothing of it stays in the cache.
TEST_F(AnalysisBranch, ASpriteThatIsNotAFileIsNoSprite) {
  const fs::path outside = dir.path() / "outside.jpg";
  test::run_system_ffmpeg({"-f", "lavfi", "-i", "color=c=red:size=64x48", "-frames:v", "1", outside.string()});
  const MediaProbe pr{2, 320, 240, true, false};
  for (auto how : test::kSwaps) {
    SCOPED_TRACE(test::swap_name(how));
    const std::string make = how == test::Swap::link_out   ? "ln -s '" + outside.string() + "' \"$1\""
                             : how == test::Swap::fifo     ? "mkfifo \"$1\""
                             : how == test::Swap::dev_zero ? "ln -s /dev/zero \"$1\""
                                                           : "mkdir \"$1\"";
    const fs::path ffmpeg =
        fake_ffmpeg("while [ $# -gt 0 ]; do if [ \"$1\" = -update ]; then shift 2; " + make + "; fi; shift; done");
    ASSERT_TRUE(run_analysis_branch(service, key, source("v.src"), ffmpeg, pr, cancel));
    const MediaEntry e = entry();
    ASSERT_TRUE(e.meta);
    EXPECT_FALSE(e.meta->sprite);
    EXPECT_FALSE(fs::exists(fs::symlink_status(sprite())));
    EXPECT_TRUE(part_files().empty());
  }
}

// What holds the names of the peaks' and the record's part files (a link
// out of the cache, a FIFO, a link to /dev/zero, a folder) is replaced by a
// fresh file: never written through, never waited on.
TEST_F(AnalysisBranch, PartNamesTakenByOthersAreReplaced) {
  const fs::path outside = dir.path() / "outside";
  const fs::path ffmpeg = fake_ffmpeg("exit 0");
  const MediaProbe pr{2, 320, 240, false, true};
  for (auto how : test::kSwaps) {
    SCOPED_TRACE(test::swap_name(how));
    test::write_file(outside, "outside");
    std::vector<rt::Fd> readers;  // an open that waits for a reader gets one, so a fault shows without a hang
    for (const auto& p : {part_path(peaks()), part_path(record())}) {
      test::swap_file(p, how, outside);
      if (how == test::Swap::fifo) readers.emplace_back(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    auto r = run_analysis_branch(service, key, source("a.src"), ffmpeg, pr, cancel);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(outside), "outside");
    for (const auto& p : {peaks(), record()}) ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << p;
    EXPECT_EQ(read_peaks().pairs.size(), 0u);
    EXPECT_TRUE(part_files().empty());
  }
}

TEST_F(AnalysisBranch, FailureTexts) {
  const MediaProbe pr{2, 320, 240, true, true};
  test::write_file(source("bad.src"), std::string(4096, 'x'));

  // A sprite that is not a JPEG.
  const fs::path junk = fake_ffmpeg(
      "while [ $# -gt 0 ]; do if [ \"$1\" = -update ]; then shift 2; printf junk > \"$1\"; fi; shift; done");
  auto r = run_analysis_branch(service, key, source("bad.src"), junk, pr, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the thumbnail sprite is unreadable");

  r = run_analysis_branch(service, key, source("bad.src"), dir / "no-such-ffmpeg", pr, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "FFmpeg could not start: No such file or directory");

  // The real FFmpeg on a file that is no media: its own error line.
  r = run_analysis_branch(service, key, source("bad.src"), runtime.ffmpeg(), pr, cancel);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Invalid data found when processing input"), std::string::npos) << r.error();

  // The peaks file's name is taken by a folder.
  fs::create_directories(peaks() / "x");
  r = run(stage(test::make_test_wav(dir / "a.wav", 800)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("could not store the result: ")) << r.error();

  EXPECT_FALSE(fs::exists(record()));
  EXPECT_TRUE(part_files().empty());
  EXPECT_TRUE(entry().analysis.is(MediaWorkState::Kind::Running));  // the scheduler writes the failure
}

}  // namespace
}  // namespace nuvra::native_media

namespace nuvra::native_media {
namespace {

TEST_F(AnalysisBranch, PlaylistNamingALocalFileIsRefused) {
  const fs::path local = test::make_test_video(dir / "private.mp4", 1, true);
  const fs::path src = source(key + ".src");
  test::write_file(src, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + local.string() + "\n#EXT-X-ENDLIST\n");
  auto r = run(src, MediaProbe{1, 320, 240, true, true});
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(sprite()));
  EXPECT_FALSE(fs::exists(peaks()));
  EXPECT_FALSE(fs::exists(record()));
}

}  // namespace
}  // namespace nuvra::native_media
