/*
 * Checks the pure helpers of the analysis run without starting FFmpeg: duration to sprite layout,
 * layout to filter text, and both to the argument vector. The JPEG width reader is tested on small
 * hand-built files in a temporary folder, since it works on an open descriptor.
 */
#include "native_media/analysis.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "support/temp_dir.h"

namespace nuvra::native_media {
namespace {

TEST(SpriteLayout, FromDuration) {
  const double inf = std::numeric_limits<double>::infinity();
  // At 100 seconds, 100/240 is 0.41667, rounded up to 0.417; 100/0.417 is 239.8, so 240 tiles in
  // 16 columns and 15 rows. Rounding up to whole milliseconds keeps the count within 240: 60.001
  // seconds just misses the 0.25 floor and gets 0.251.
  struct Case {
    double duration;
    SpriteLayout want;
    // Null leaves the filter text unchecked for that case.
    const char* filter;
  } cases[] = {
      {0, {0.25, 4, 4, 1, 96}, "fps=1/0.25:eof_action=pass,scale=-2:96:flags=bilinear,tile=4x1"},
      {-3, {0.25, 4, 4, 1, 96}, nullptr},
      {inf, {0.25, 4, 4, 1, 96}, nullptr},
      {std::nan(""), {0.25, 4, 4, 1, 96}, nullptr},
      {0.1, {0.25, 1, 1, 1, 96}, "fps=1/0.25:eof_action=pass,scale=-2:96:flags=bilinear,tile=1x1"},
      {10, {0.25, 40, 16, 3, 96}, "fps=1/0.25:eof_action=pass,scale=-2:96:flags=bilinear,tile=16x3"},
      {100, {0.417, 240, 16, 15, 96}, "fps=1/0.417:eof_action=pass,scale=-2:96:flags=bilinear,tile=16x15"},
      {3600, {15, 240, 16, 15, 96}, "fps=1/15:eof_action=pass,scale=-2:96:flags=bilinear,tile=16x15"},
      {1.9, {0.25, 8, 8, 1, 96}, nullptr},
      {60.001, {0.251, 240, 16, 15, 96}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    const SpriteLayout l = compute_sprite_layout(c.duration);
    // Intervals compare exactly as doubles. That holds because the layout divides a whole number
    // of milliseconds by 1000, which gives the same double as the literal.
    EXPECT_EQ(l, c.want);
    if (c.filter) {
      EXPECT_EQ(sprite_filter(l), c.filter);
    }
  }
}

// Only the bounds are checked, since rounding at this size makes the exact count fragile.
TEST(SpriteLayout, HugeDurationStaysInRange) {
  const SpriteLayout l = compute_sprite_layout(1e12);
  EXPECT_GE(l.count, 1u);
  EXPECT_LE(l.count, 240u);
  EXPECT_LE(l.rows, 15u);
}

TEST(FormatDecimal, ShortestWithoutExponentOrTrailingZeros) {
  EXPECT_EQ(format_decimal(0.25), "0.25");
  EXPECT_EQ(format_decimal(0.417), "0.417");
  EXPECT_EQ(format_decimal(15.0), "15");
  // A value this large would print with an exponent in the general format, so it pins the fixed
  // one.
  EXPECT_EQ(format_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(format_decimal(0.001), "0.001");
}

// Order matters: options apply to the output that follows them, so the source arguments come
// first, and each stream's options end with that stream's own target.
TEST(AnalysisArgs, VideoAndAudioOutputs) {
  const std::vector<std::string> head{"-hide_banner", "-format_whitelist", "mov", "-i", "/c/work/k.src"};
  const SpriteLayout l = compute_sprite_layout(10);
  const std::vector<std::string> video{
      "-map",      "0:V:0",   "-vf",  "fps=1/0.25:eof_action=pass,scale=-2:96:flags=bilinear,tile=16x3",
      "-frames:v", "1",       "-c:v", "mjpeg",
      "-q:v",      "5",       "-an",  "-f",
      "image2",    "-update", "1",    "/c/analysis/k.jpg.part"};
  const std::vector<std::string> audio{"-map", "0:a:0", "-vn",       "-ac", "1",     "-ar",
                                       "8000", "-c:a",  "pcm_s16le", "-f",  "s16le", "pipe:1"};
  auto join = [&](std::initializer_list<const std::vector<std::string>*> parts) {
    std::vector<std::string> a = head;
    for (auto* p : parts) a.insert(a.end(), p->begin(), p->end());
    return a;
  };
  EXPECT_EQ(analysis_args(head, true, true, l, "/c/analysis/k.jpg.part"), join({&video, &audio}));
  EXPECT_EQ(analysis_args(head, true, false, l, "/c/analysis/k.jpg.part"), join({&video}));
  EXPECT_EQ(analysis_args(head, false, true, l, "/c/analysis/k.jpg.part"), join({&audio}));
}

// The temporary stream closes at the end of the statement, so the bytes are on file before the
// path is returned.
std::filesystem::path write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return p;
}

// Opens the file afresh because the reader starts at the descriptor's current offset.
std::optional<std::uint32_t> width_of(const std::filesystem::path& p) {
  return jpeg_pixel_width(rt::Fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)));
}

// A segment length counts its own two bytes, so APP0's 16 skips 14 more. The width follows the
// height: 0x05 0xFA is 5 * 256 + 250 = 1530.
TEST(JpegPixelWidth, FindsTheFrameHeader) {
  test::TempDir dir;
  // SOI, APP0 (len 16), DHT (len 4, skipped although C4 sits in the SOF range), fill byte, SOF2 1530x96.
  std::vector<std::uint8_t> progressive{
      0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0,    1, 1,    0,    0,    1,    0, 1, 0,    0,
      0xFF, 0xC4, 0x00, 0x04, 0xAA, 0xBB, 0xFF, 0xFF, 0xC2, 0x00, 0x0B, 8, 0x00, 0x60, 0x05, 0xFA, 1, 1, 0x11, 0};
  EXPECT_EQ(width_of(write_file(dir.path() / "p.jpg", progressive)), 1530u);

  std::vector<std::uint8_t> baseline{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 8, 0x00, 0x60, 0x01, 0x40, 1, 1, 0x11, 0};
  EXPECT_EQ(width_of(write_file(dir.path() / "b.jpg", baseline)), 320u);

  // In the fourth case the skip may seek beyond the end without failing; the next read then finds
  // no marker, and that gives the refusal.
  const std::vector<std::vector<std::uint8_t>> bad{
      {},
      {0x89, 'P', 'N', 'G'},
      {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 8, 0x00},                       // cut inside the header
      {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x40, 1, 2},                          // segment runs past the end
      {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02},                                // scan before any frame header
      {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 8, 0x00, 0x60, 0x00, 0x00, 1},  // zero width
  };
  for (std::size_t i = 0; i < bad.size(); ++i)
    EXPECT_FALSE(width_of(write_file(dir.path() / ("x" + std::to_string(i)), bad[i]))) << i;
  // A failed open passes an invalid descriptor, which must also give no width.
  EXPECT_FALSE(width_of(dir.path() / "missing.jpg"));
}

}  // namespace
}  // namespace nuvra::native_media
