// The proxy branch against the system's FFmpeg: the written MP4 read back with
// ffprobe (size, key frames, no B-frames, sound) and box by box (index first).
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "integration/native_media_fixture.h"
#include "native_media/encoders.h"
#include "native_media/proxy.h"
#include "support/swapped_file.h"

namespace nuvra::native_media {
namespace {

namespace fs = std::filesystem;

class ProxyBranch : public test::MediaPassFixture {
 protected:
  Expected<void, std::string> run(const fs::path& src, const MediaProbe& pr, const fs::path& ffmpeg) {
    return run_proxy_branch(service, key, src, ffmpeg, pr, cancel);
  }
  Expected<void, std::string> run(const fs::path& src, const MediaProbe& pr) { return run(src, pr, runtime.ffmpeg()); }
  fs::path proxy() { return proxy_path(root, key); }
};

// The four-character types of the file's top-level boxes, in order.
std::vector<std::string> top_level_boxes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> out;
  const auto size = fs::file_size(p);
  std::uint64_t at = 0;
  while (at + 8 <= size) {
    unsigned char h[16];
    in.seekg(static_cast<std::streamoff>(at));
    in.read(reinterpret_cast<char*>(h), 8);
    std::uint64_t len = std::uint64_t(h[0]) << 24 | h[1] << 16 | h[2] << 8 | h[3];
    out.emplace_back(reinterpret_cast<char*>(h + 4), 4);
    if (len == 1) {
      in.read(reinterpret_cast<char*>(h + 8), 8);
      len = 0;
      for (int i = 8; i < 16; ++i) len = len << 8 | h[i];
    }
    if (len < 8) break;
    at += len;
  }
  return out;
}

TEST_F(ProxyBranch, VideoWithSound) {
  const fs::path src = stage(test::make_test_video(dir / "v.mp4", 2, true));
  ASSERT_TRUE(run(src, MediaProbe{2, 320, 240, true, true}));

  const MediaEntry e = entry();
  EXPECT_TRUE(e.proxy.is(MediaWorkState::Kind::Ready));
  EXPECT_EQ(e.proxyPath, "proxy/" + key + ".mp4");
  EXPECT_EQ(e.encoder, "libx264");
  EXPECT_FALSE(fs::exists(part_path(proxy())));

  const fw::Json s = test::ffprobe_json(
      proxy(), {"-show_entries", "stream=codec_type,codec_name,width,height,has_b_frames,channels,sample_rate"});
  ASSERT_TRUE(s.contains("streams")) << s.dump();
  ASSERT_EQ(s["streams"].size(), 2u);
  for (const auto& st : s["streams"]) {
    if (st["codec_type"] == "video") {
      EXPECT_EQ(st["codec_name"], "h264");
      EXPECT_EQ(st["width"], 320);  // never enlarged
      EXPECT_EQ(st["height"], 240);
      EXPECT_EQ(st["has_b_frames"], 0);
    } else {
      EXPECT_EQ(st["codec_name"], "aac");
      EXPECT_EQ(st["channels"], 2);
      EXPECT_EQ(st["sample_rate"], "48000");
    }
  }

  // A key frame every 6 frames, and not one B-frame.
  const fw::Json f =
      test::ffprobe_json(proxy(), {"-select_streams", "v:0", "-show_entries", "frame=key_frame,pict_type"});
  ASSERT_EQ(f["frames"].size(), 50u);
  for (std::size_t i = 0; i < f["frames"].size(); ++i) {
    EXPECT_EQ(f["frames"][i]["key_frame"], i % 6 == 0 ? 1 : 0) << i;
    EXPECT_NE(f["frames"][i]["pict_type"], "B") << i;
  }

  const auto boxes = top_level_boxes(proxy());
  auto moov = std::find(boxes.begin(), boxes.end(), "moov");
  auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
  ASSERT_NE(moov, boxes.end());
  ASSERT_NE(mdat, boxes.end());
  EXPECT_LT(moov, mdat);

  const auto ups = seen();
  ASSERT_FALSE(ups.empty());
  EXPECT_EQ(ups.front().proxy, MediaWorkState::running(0));
  EXPECT_TRUE(ups.back().proxy.is(MediaWorkState::Kind::Ready));
}

TEST_F(ProxyBranch, ShortSideAtMost540) {
  struct Case {
    int w, h, want_w, want_h;
  } cases[] = {{1920, 1080, 960, 540}, {1080, 1920, 540, 960}, {640, 360, 640, 360}, {4000, 3000, 720, 540}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const fs::path src = source("s.src");
    test::run_system_ffmpeg({"-f", "lavfi", "-i",
                             "testsrc=size=" + std::to_string(c.w) + "x" + std::to_string(c.h) + ":rate=25",
                             "-frames:v", "2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-f",
                             "mp4", src.string()});
    ASSERT_TRUE(
        run(src, MediaProbe{0.08, static_cast<std::uint32_t>(c.w), static_cast<std::uint32_t>(c.h), true, false}));
    const fw::Json s = test::ffprobe_json(proxy(), {"-show_entries", "stream=codec_type,width,height"});
    ASSERT_EQ(s["streams"].size(), 1u) << s.dump();  // no sound in, none out
    EXPECT_EQ(s["streams"][0]["width"], c.want_w);
    EXPECT_EQ(s["streams"][0]["height"], c.want_h);
  }
}

TEST_F(ProxyBranch, AudioOnlyIsSkippedWithoutRunningFfmpeg) {
  ASSERT_TRUE(run(source("a.src"), MediaProbe{2, 0, 0, false, true}, dir / "no-such-ffmpeg"));
  EXPECT_TRUE(entry().proxy.is(MediaWorkState::Kind::Skipped));
  EXPECT_FALSE(fs::exists(proxy()));
  EXPECT_FALSE(fs::exists(part_path(proxy())));
}

TEST_F(ProxyBranch, FailedEncoderFallsBackToTheNext) {
  const fs::path src = stage(test::make_test_video(dir / "v.mp4", 1, false));
  const MediaProbe pr{1, 320, 240, true, false};
  const fs::path out = part_path(proxy());
  ProgressContext progress = make_progress_context(service, key, 1);

  // No such hardware here: its attempt fails, its partial output goes, libx264 makes the proxy.
  ProxyOutcome r = run_proxy_transcode({3, kLibx264}, src, out, pr, runtime.ffmpeg(), cancel, progress);
  EXPECT_EQ(r.kind, ProxyOutcome::Kind::Done) << r.error;
  EXPECT_EQ(r.encoder, kLibx264);
  EXPECT_GT(fs::file_size(out), 0u);

  // Every candidate failing gives the last one's text and leaves nothing.
  r = run_proxy_transcode({3}, src, out, pr, runtime.ffmpeg(), cancel, progress);
  EXPECT_EQ(r.kind, ProxyOutcome::Kind::Failed);
  EXPECT_FALSE(r.error.empty());
  EXPECT_FALSE(fs::exists(out));

  r = run_proxy_transcode({}, src, out, pr, runtime.ffmpeg(), cancel, progress);
  EXPECT_EQ(r.kind, ProxyOutcome::Kind::Failed);
  EXPECT_EQ(r.error, "no encoder");
}

TEST_F(ProxyBranch, CancelStopsWithoutTryingAnotherEncoder) {
  // Counts its starts and runs until killed.
  const fs::path log = dir / "starts";
  const fs::path ffmpeg = fake_ffmpeg("echo start >> '" + log.string() + "'\nexec sleep 30");
  const MediaProbe pr{1, 320, 240, true, false};
  ProgressContext progress = make_progress_context(service, key, 1);
  cancel->store(true);
  const ProxyOutcome r =
      run_proxy_transcode({3, kLibx264}, source("v.src"), part_path(proxy()), pr, ffmpeg, cancel, progress);
  EXPECT_EQ(r.kind, ProxyOutcome::Kind::Cancelled);
  EXPECT_FALSE(fs::exists(part_path(proxy())));
  // The one attempt may have been killed before its first line ran.
  EXPECT_LE(std::count(std::istreambuf_iterator<char>(std::ifstream(log).rdbuf()), {}, '\n'), 1);

  auto b = run(source("v.src"), pr, ffmpeg);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "cancelled");
}

// FFmpeg opens its output by name: what holds the part file's name (a link
// out of the cache, a FIFO, a link to /dev/zero, a folder) goes first, so
// the proxy is a fresh file and nothing is written through it.
TEST_F(ProxyBranch, APartNameTakenByOthersIsReplaced) {
  const fs::path outside = dir / "outside";
  const fs::path ffmpeg = fake_ffmpeg("for a; do out=$a; done; printf proxy > \"$out\"");
  **service->preferred_encoders.lock() = std::vector<std::size_t>{kLibx264};  // no encoder probe of the stand-in
  for (auto how : test::kSwaps) {
    SCOPED_TRACE(test::swap_name(how));
    test::write_file(outside, "outside");
    test::swap_file(part_path(proxy()), how, outside);
    // A writer that opened the FIFO gets a reader, so a fault shows without a hang.
    rt::Fd reader;
    if (how == test::Swap::fifo) reader.reset(::open(part_path(proxy()).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    auto r = run(source("v.src"), MediaProbe{1, 320, 240, true, false}, ffmpeg);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::read_file(outside), "outside");
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(proxy())));
    EXPECT_EQ(test::read_file(proxy()), "proxy");
    fs::remove(proxy());
  }
}

TEST_F(ProxyBranch, CommitFailureText) {
  const fs::path src = stage(test::make_test_video(dir / "v.mp4", 1, false));
  fs::create_directories(proxy() / "x");  // the final name is taken by a folder
  auto r = run(src, MediaProbe{1, 320, 240, true, false});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("could not store the result: ")) << r.error();
  EXPECT_FALSE(fs::exists(part_path(proxy())));
  EXPECT_TRUE(entry().proxy.is(MediaWorkState::Kind::Running));
}

TEST(PreferredEncoderList, ComputedOnceAndKept) {
  MediaService s(std::weak_ptr<fw::App>{}, "/nonexistent", "/nonexistent/c.json", Settings{});
  EXPECT_EQ(read_preferred_h264_encoders(s, test::kSystemFfmpeg), std::vector<std::size_t>{kLibx264});
  // Later passes get the kept list, not a new computation.
  **s.preferred_encoders.lock() = std::vector<std::size_t>{3, kLibx264};
  EXPECT_EQ(read_preferred_h264_encoders(s, test::kSystemFfmpeg), (std::vector<std::size_t>{3, kLibx264}));
}

}  // namespace
}  // namespace nuvra::native_media

namespace nuvra::native_media {
namespace {

TEST_F(ProxyBranch, PlaylistNamingALocalFileIsRefused) {
  const fs::path local = test::make_test_video(dir / "private.mp4", 1, false);
  const fs::path src = source(key + ".src");
  test::write_file(src, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + local.string() + "\n#EXT-X-ENDLIST\n");
  auto r = run(src, MediaProbe{1, 320, 240, true, false});
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(proxy()));
  EXPECT_FALSE(fs::exists(part_path(proxy())));
}

}  // namespace
}  // namespace nuvra::native_media
