/*
 * Checks display copies from the size arithmetic up to the files on disk. Most sources are built
 * in memory with libvips by solid and encode, rendered through render, and decoded again, so that
 * the pixels, bands and size of a copy are examined and not just the reported values. Damaged or
 * oversized sources are made by editing or assembling bytes by hand. The file tests write into
 * temporary folders and list them afterwards to show that no temporary twin remains.
 */
#include "native_media/display_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <thread>
#include <vips/vips8>

#include "native_media/image_format.h"
#include "support/temp_dir.h"

namespace nuvra::native_media {
namespace {

namespace fs = std::filesystem;
using vips::VImage;
using Bytes = std::vector<std::uint8_t>;

TEST(DisplayCopy, EdgeIsClamped) {
  struct Case {
    std::optional<std::uint32_t> given;
    std::uint32_t edge;
  };
  // An absent edge and an edge of 0 differ: the first takes the default of 2048, the second is
  // clamped up to 256.
  const Case cases[] = {{std::nullopt, 2048}, {0, 256},     {100, 256},   {256, 256},
                        {1000, 1000},         {4096, 4096}, {5000, 4096}, {4294967295u, 4096}};
  for (const auto& c : cases) EXPECT_EQ(display_edge(c.given), c.edge) << c.given.value_or(0);
}

TEST(DisplayCopy, TargetSizeMakesTheLongerSideTheEdge) {
  struct Case {
    PixelSize source;
    std::uint32_t edge;
    PixelSize target;
  };
  // Each target is both sides times edge / longer side. For 3000 x 1001 at 1000 the short side is
  // 333.67, so 334.
  const Case cases[] = {
      {{4000, 3000}, 1000, {1000, 750}},  {{3000, 4000}, 1000, {750, 1000}},
      {{3, 10000}, 256, {1, 256}},        // the short side never drops below one pixel
      {{2000, 1001}, 1000, {1000, 501}},  // 500.5: half away from zero
      {{2000, 999}, 1000, {1000, 500}},   // 499.5
      {{3000, 1001}, 1000, {1000, 334}},  {{8000, 6000}, 2048, {2048, 1536}},
      {{4097, 4097}, 4096, {4096, 4096}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scaled_to_edge(c.source, c.edge), c.target) << c.source.width << "x" << c.source.height;
  }
}

TEST(DisplayCopy, ImageContentTypes) {
  struct Case {
    std::optional<std::string_view> type;
    bool image;
  };
  // The prefix is tested after trimming, so " x-image/png" fails although it contains "image/",
  // while a bare "image/" passes without a subtype.
  const Case cases[] = {{"Image/PNG; charset=x", true},
                        {"  image/webp  ", true},
                        {"image/", true},
                        {"\timage/jpeg", true},
                        {"image", false},
                        {"application/octet-stream", false},
                        {"text/html", false},
                        {"", false},
                        {"   ", false},
                        {" x-image/png", false},
                        {std::nullopt, false}};
  for (const auto& c : cases) EXPECT_EQ(is_image_content_type(c.type), c.image) << c.type.value_or("(none)");
}

// ---- images made here with the library

VImage solid(int w, int h, std::vector<double> pixel) {
  // The black image lends only its size; the result has one band for each number in `pixel`, so
  // the length of the list picks grey, grey with alpha, RGB or RGBA.
  VImage img = VImage::black(w, h).new_from_image(pixel);
  // One or two bands are grey, with or without alpha; tagged as sRGB they would be taken for
  // colour with bands missing.
  auto space = pixel.size() <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  return img.cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", space));
}

Bytes encode(const VImage& img, const char* suffix) {
  void* buf = nullptr;
  std::size_t size = 0;
  img.write_to_buffer(suffix, &buf, &size);
  // The library allocated the buffer with GLib, so it is copied out and then released with g_free,
  // not with delete or free.
  Bytes out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + size);
  g_free(buf);
  return out;
}

// libvips reads from the given bytes without copying them and decodes on demand, so `b` must
// outlive the returned image.
VImage decode(const Bytes& b) { return VImage::new_from_buffer(b.data(), b.size(), ""); }

// An APP1 segment with one orientation tag, placed after the start marker.
Bytes with_orientation(Bytes jpeg, std::uint8_t orientation) {
  // The length 0x22 is 34 and leaves out the two marker bytes: 2 for itself, 6 for "Exif" and its
  // zeros, 8 of TIFF header, 2 for the entry count, 12 for the entry and 4 for the next offset.
  // "MM" means big-endian, hence the value in the second byte of its field.
  const std::uint8_t app1[] = {0xFF, 0xE1,        0x00, 0x22, 'E',  'x',  'i',  'f',  0,
                               0,    'M',         'M',  0x00, 0x2A, 0x00, 0x00, 0x00, 0x08,  // TIFF header
                               0x00, 0x01,                                                   // one entry
                               0x01, 0x12,        0x00, 0x03, 0x00, 0x00, 0x00, 0x01,        // orientation, SHORT, 1
                               0x00, orientation, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};       // value, no next IFD
  // The first two bytes of a JPEG are its start marker, which has to stay in front.
  jpeg.insert(jpeg.begin() + 2, std::begin(app1), std::end(app1));
  return jpeg;
}

Expected<DisplayRender, fw::CommandError> render(const Bytes& b, std::uint32_t edge) {
  return render_display_copy(b, edge);
}

TEST(DisplayCopy, ImagesThatFitAreLeftAlone) {
  auto r = render(encode(solid(1000, 500, {10, 20, 30}), ".jpg"), 2048);
  ASSERT_TRUE(r) << r.error().message;
  // The source size is reported even without a copy, since make_display_copy answers with it.
  EXPECT_EQ(r->source, (PixelSize{1000, 500}));
  EXPECT_FALSE(r->copy);
  // Exactly the edge needs no copy either.
  r = render(encode(solid(256, 100, {10, 20, 30, 255}), ".png"), 256);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->copy);
}

TEST(DisplayCopy, FormatFollowsTheChannelLayout) {
  struct Case {
    const char* name;
    Bytes source;
    std::uint32_t edge;
    std::string ext;
    PixelSize size;
    int bands;
  };
  // The value 40000 does not fit in 8 bits, so this source needs the 16-bit format and makes the
  // render reduce the depth.
  VImage grey16 = VImage::black(600, 300)
                      .new_from_image(std::vector<double>{40000})
                      .cast(VIPS_FORMAT_USHORT)
                      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16));
  // The extension follows the presence of an alpha band, not its values: the fully opaque RGBA
  // source still becomes a PNG. Grey sources come back with colour bands, so `bands` is 3 or 4 and
  // never 1 or 2.
  const Case cases[] = {
      {"jpeg", encode(solid(4000, 3000, {200, 100, 50}), ".jpg"), 1000, "jpg", {1000, 750}, 3},
      {"opaque rgba png", encode(solid(600, 300, {1, 2, 3, 255}), ".png"), 256, "png", {256, 128}, 4},
      {"grey 16-bit png", encode(grey16, ".png[bitdepth=16]"), 256, "jpg", {256, 128}, 3},
      {"grey png", encode(solid(300, 600, {90}), ".png"), 256, "jpg", {128, 256}, 3},
      {"grey alpha png", encode(solid(300, 600, {90, 200}), ".png"), 256, "png", {128, 256}, 4},
      {"palette png with transparency",
       encode(solid(600, 300, {250, 0, 0, 100}), ".png[palette]"),
       256,
       "png",
       {256, 128},
       4},
      {"palette png without", encode(solid(600, 300, {250, 0, 0}), ".png[palette]"), 256, "jpg", {256, 128}, 3},
      {"webp", encode(solid(600, 300, {0, 250, 0}), ".webp"), 300, "jpg", {300, 150}, 3},
      {"webp alpha", encode(solid(600, 300, {0, 250, 0, 128}), ".webp"), 300, "png", {300, 150}, 4},
      {"tall png", encode(solid(3, 10000, {5, 5, 5}), ".png"), 256, "jpg", {1, 256}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = render(c.source, c.edge);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->copy);
    EXPECT_EQ(r->copy->extension, c.ext);
    EXPECT_EQ(r->copy->size, c.size);
    // Decoding the copy shows that the bytes agree with the size and extension reported beside
    // them.
    VImage back = decode(r->copy->bytes);
    EXPECT_EQ(back.width(), int(c.size.width));
    EXPECT_EQ(back.height(), int(c.size.height));
    EXPECT_EQ(back.bands(), c.bands);
    EXPECT_EQ(back.format(), VIPS_FORMAT_UCHAR);
    EXPECT_EQ(sniff_image_format(r->copy->bytes), c.ext == "png" ? ImageFormat::Png : ImageFormat::Jpeg);
  }
}

TEST(DisplayCopy, ColoursSurviveTheScaling) {
  auto r = render(encode(solid(800, 400, {200, 100, 50}), ".png"), 400);
  ASSERT_TRUE(r && r->copy);
  auto px = decode(r->copy->bytes).getpoint(200, 100);
  // This copy has no alpha and is a JPEG, so the colours may drift by a few steps.
  EXPECT_NEAR(px[0], 200, 3);
  EXPECT_NEAR(px[1], 100, 3);
  EXPECT_NEAR(px[2], 50, 3);

  r = render(encode(solid(800, 400, {200, 100, 50, 128}), ".png"), 400);
  ASSERT_TRUE(r && r->copy);
  px = decode(r->copy->bytes).getpoint(200, 100);
  // With alpha the copy is a lossless PNG, and an even colour must come through premultiplying and
  // back without any change.
  EXPECT_EQ(px, (std::vector<double>{200, 100, 50, 128}));
}

TEST(DisplayCopy, TransparentPixelsDoNotBleedIntoTheirNeighbours) {
  // Left half transparent black, right half opaque white: filtering without
  // premultiplied alpha would grey the seam.
  VImage left = solid(400, 200, {0, 0, 0, 0});
  VImage right = solid(400, 200, {255, 255, 255, 255});
  // The joined source is 800 x 200, so at edge 200 the copy is 200 x 50 and the seam falls at x =
  // 100, in the middle of the columns scanned below.
  auto r = render(encode(left.join(right, VIPS_DIRECTION_HORIZONTAL), ".png"), 200);
  ASSERT_TRUE(r && r->copy);
  VImage back = decode(r->copy->bytes);
  ASSERT_EQ(back.width(), 200);
  int seam = 0;
  for (int x = 90; x < 110; ++x) {
    auto px = back.getpoint(x, 25);
    // Alpha strictly between the two halves marks a pixel that the filter mixed from both sides.
    if (px[3] >= 16 && px[3] <= 240) ++seam;
    // Nearly transparent pixels are left out, because dividing by a tiny alpha magnifies rounding
    // in the colour. The others must stay close to white, since the transparent black should add
    // no colour.
    if (px[3] >= 16) {
      EXPECT_GE(px[0], 245) << "x=" << x << " alpha=" << px[3];
    }
  }
  EXPECT_GT(seam, 0);  // the filter did blend across the seam
}

TEST(DisplayCopy, OrientationIsAppliedBeforeSizing) {
  // Stored 400 x 200, left half red, right half blue; orientation 6 shows it
  // turned a quarter clockwise: 200 x 400, red on top.
  VImage stored = solid(200, 200, {255, 0, 0}).join(solid(200, 200, {0, 0, 255}), VIPS_DIRECTION_HORIZONTAL);
  Bytes jpeg = with_orientation(encode(stored, ".jpg"), 6);
  auto r = render(jpeg, 256);
  ASSERT_TRUE(r) << r.error().message;
  // The sides are swapped before sizing: 200 x 400 at edge 256 scales by 0.64 to 128 x 256. Sizing
  // the stored 400 x 200 would give 256 x 128.
  EXPECT_EQ(r->source, (PixelSize{200, 400}));
  ASSERT_TRUE(r->copy);
  EXPECT_EQ(r->copy->size, (PixelSize{128, 256}));
  VImage back = decode(r->copy->bytes);
  EXPECT_EQ(back.width(), 128);
  EXPECT_EQ(back.height(), 256);
  // Both points lie an eighth of the height from an end, far from the red and blue border where
  // JPEG smears the colours.
  auto top = back.getpoint(64, 32), bottom = back.getpoint(64, 224);
  EXPECT_GT(top[0], 200);
  EXPECT_LT(top[2], 60);
  EXPECT_GT(bottom[2], 200);
  EXPECT_LT(bottom[0], 60);
  // The copy carries no orientation of its own.
  EXPECT_TRUE(back.get_typeof(VIPS_META_ORIENTATION) == 0 || back.get_int(VIPS_META_ORIENTATION) == 1);

  // An image that fits reports its upright size too.
  r = render(jpeg, 1000);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->copy);
  EXPECT_EQ(r->source, (PixelSize{200, 400}));
}

// Picks the reference colour with the smallest squared distance over the first three bands, so
// JPEG noise does not matter and an alpha band would be ignored.
char nearest_colour(const std::vector<double>& px) {
  const std::pair<char, std::vector<double>> colours[] = {
      {'R', {255, 0, 0}}, {'G', {0, 255, 0}}, {'B', {0, 0, 255}}, {'W', {255, 255, 255}}};
  char best = '?';
  double best_d = 1e18;
  for (const auto& [name, c] : colours) {
    double d = 0;
    for (int i = 0; i < 3; ++i) d += (px[i] - c[i]) * (px[i] - c[i]);
    if (d < best_d) best_d = d, best = name;
  }
  return best;
}

TEST(DisplayCopy, EveryOrientationComesOutUpright) {
  // Stored 400 x 200 in quadrants: red, green on top; blue, white below.
  VImage top = solid(200, 100, {255, 0, 0}).join(solid(200, 100, {0, 255, 0}), VIPS_DIRECTION_HORIZONTAL);
  VImage bottom = solid(200, 100, {0, 0, 255}).join(solid(200, 100, {255, 255, 255}), VIPS_DIRECTION_HORIZONTAL);
  const Bytes stored = encode(top.join(bottom, VIPS_DIRECTION_VERTICAL), ".jpg");
  struct Case {
    std::uint8_t orientation;
    std::string corners;  // top-left, top-right as shown
  };
  // Two corners are enough to tell all eight apart. Orientation 6 turns the picture clockwise, so
  // the left column read upwards, blue then red, becomes the top row: "BR".
  const Case cases[] = {{1, "RG"}, {2, "GR"}, {3, "WB"}, {4, "BW"}, {5, "RB"}, {6, "BR"}, {7, "WG"}, {8, "GW"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.orientation));
    auto r = render(with_orientation(stored, c.orientation), 256);
    ASSERT_TRUE(r && r->copy);
    // Orientations 5 to 8 exchange width and height, so the longer side becomes the vertical one.
    const PixelSize want = c.orientation >= 5 ? PixelSize{128, 256} : PixelSize{256, 128};
    EXPECT_EQ(r->copy->size, want);
    VImage back = decode(r->copy->bytes);
    ASSERT_EQ(back.width(), int(want.width));
    // Column width - 17 mirrors column 16: in a copy 128 wide that is 111, as far from the right
    // edge as 16 is from the left.
    std::string corners{nearest_colour(back.getpoint(16, 16)), nearest_colour(back.getpoint(back.width() - 17, 16))};
    EXPECT_EQ(corners, c.corners);
  }
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A PNG signature and IHDR for `w` x `h` RGBA, and no pixel data.
Bytes png_header_only(std::uint32_t w, std::uint32_t h) {
  // The chunk type opens the buffer because the checksum covers the type and the data, but not the
  // length.
  Bytes ihdr = {'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {w, h}) {
    // PNG stores its numbers with the highest byte first.
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(std::uint8_t(v >> s));
  }
  // Eight bits a channel and colour type 6, which is RGBA; the other three take their standard
  // zero values.
  for (std::uint8_t b : {8, 6, 0, 0, 0}) ihdr.push_back(b);
  std::uint32_t crc = 0xFFFFFFFFu;
  for (auto b : ihdr) {
    crc ^= b;
    // Bitwise CRC-32: 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the
    // polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xFFFFFFFFu;
  // After the eight signature bytes comes the data length, 13: two sides of 4 bytes and the five
  // single bytes.
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13};
  out.insert(out.end(), ihdr.begin(), ihdr.end());
  for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(crc >> s));
  return out;
}

TEST(DisplayCopy, RefusedSources) {
  Bytes jpeg = encode(solid(800, 600, {1, 2, 3}), ".jpg");
  // Half of the file keeps the start marker and so the signature, which makes the decoder fail and
  // not the format check.
  Bytes truncated(jpeg.begin(), jpeg.begin() + jpeg.size() / 2);
  Bytes png = encode(solid(800, 600, {1, 2, 3}), ".png");
  Bytes bad_pixels = png;
  // The signature and header chunk take the first 33 bytes and the closing chunk the last 12. Both
  // stay whole, so the damage lies in between and shows up only on decoding.
  for (std::size_t i = 60; i < bad_pixels.size() - 12; ++i) bad_pixels[i] ^= 0x5a;
  struct Case {
    const char* name;
    Bytes source;
    const char* message;
  };
  // "unreadable image" is for bytes without a known signature, "unsupported image" for those
  // recognised but refused or not decodable. That is why the lone PNG signature belongs to the
  // second kind.
  const Case cases[] = {
      {"gif", encode(solid(800, 600, {1, 2, 3}), ".gif"), "unsupported image"},
      {"tiff", encode(solid(800, 600, {1, 2, 3}), ".tif"), "unsupported image"},
      {"svg", text("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"900\" height=\"900\"/>"), "unreadable image"},
      {"html", text("<!doctype html><p>hi"), "unreadable image"},
      {"empty", {}, "unreadable image"},
      {"signature only", text("\x89PNG\r\n\x1a\n"), "unsupported image"},
      {"truncated jpeg", truncated, "unsupported image"},
      {"corrupt png pixels", bad_pixels, "unsupported image"},
      // 20000 x 20000 RGBA is 1.6 GB decoded, beyond the limit.
      {"over the decode limit", png_header_only(20000, 20000), "unsupported image"},
  };
  for (const auto& c : cases) {
    auto r = render(c.source, 256);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, "bad_image") << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    // The error comes from the image and not from a server's answer, so no status is attached.
    EXPECT_FALSE(r.error().status) << c.name;
  }
}

TEST(DisplayCopy, StoredCopySizeComesFromItsHeader) {
  test::TempDir dir{"nuvra-copy"};
  auto jpg = encode(solid(300, 200, {1, 2, 3}), ".jpg");
  auto png = encode(solid(30, 20, {1, 2, 3, 4}), ".png");
  test::write_file(dir / "a.jpg", std::string(jpg.begin(), jpg.end()));
  test::write_file(dir / "b.png", std::string(png.begin(), png.end()));
  test::write_file(dir / "c.png", std::string(jpg.begin(), jpg.end()));  // the extension picks the decoder
  test::write_file(dir / "d.jpg", "junk");
  auto size = [&](const char* name, const char* ext) {
    // For the missing file open gives -1, and the empty descriptor is answered with 0 x 0 before
    // the codec is asked.
    return read_copy_size(rt::Fd(::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC)), ext);
  };
  EXPECT_EQ(size("a.jpg", "jpg"), (PixelSize{300, 200}));
  EXPECT_EQ(size("b.png", "png"), (PixelSize{30, 20}));
  EXPECT_EQ(size("c.png", "png"), (PixelSize{0, 0}));
  EXPECT_EQ(size("d.jpg", "jpg"), (PixelSize{0, 0}));
  EXPECT_EQ(size("missing.jpg", "jpg"), (PixelSize{0, 0}));
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted to compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DisplayCopy, WritingCreatesFoldersAndReplacesTheTarget) {
  test::TempDir dir{"nuvra-write"};
  const fs::path target = dir / "image/deep/k-256.jpg";
  ASSERT_TRUE(write_file_creating_dirs(target, text("first")));
  ASSERT_TRUE(write_file_creating_dirs(target, text("second")));
  EXPECT_EQ(test::read_file(target), "second");
  // The whole listing is compared, so a leftover twin from either write would fail the test.
  EXPECT_EQ(names_in(target.parent_path()), (std::vector<std::string>{"k-256.jpg"}));
}

TEST(DisplayCopy, FailedWritesLeaveNothingBehind) {
  test::TempDir dir{"nuvra-write"};
  test::write_file(dir / "file", "x");
  // Here the folders cannot be created, so the failure comes before any temporary file exists.
  auto r = write_file_creating_dirs(dir / "file/sub/a.img", text("data"));  // a parent is a file
  EXPECT_FALSE(r);
  fs::create_directories(dir / "box/a.img");  // the target is a folder: the rename fails
  r = write_file_creating_dirs(dir / "box/a.img", text("data"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // In this case the twin was already written when the rename failed, so its absence shows that
  // the failure path removes it.
  EXPECT_EQ(names_in(dir / "box"), (std::vector<std::string>{"a.img"}));
  EXPECT_TRUE(fs::is_directory(dir / "box/a.img"));
}

TEST(DisplayCopy, ConcurrentWritersOfOneTargetNeverMix) {
  test::TempDir dir{"nuvra-write"};
  const fs::path target = dir / "k-512.png";
  // Each text is 3 MiB of a single letter, long enough for the writers to overlap, and any mixture
  // differs from both.
  const std::string a(3 << 20, 'a'), b(3 << 20, 'b');
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
      // `i` is captured by value because the loop goes on changing it while the threads run; the
      // rest outlives them, as they are joined in the same round.
      writers.emplace_back([&, i] { EXPECT_TRUE(write_file_creating_dirs(target, text(i % 2 ? a : b))); });
    }
    for (auto& t : writers) t.join();
    const std::string got = test::read_file(target);
    EXPECT_TRUE(got == a || got == b) << "mixed content of " << got.size() << " bytes";
  }
  // After twenty writes only the target is left, so each writer's twin was renamed away.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"k-512.png"}));
}

}  // namespace
}  // namespace nuvra::native_media
