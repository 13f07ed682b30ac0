/*
 * Checks format detection with short hand-written headers, near misses and data placed just beyond
 * the inspected window. Each sample passes through one helper that turns text into the byte span
 * the detector takes. The last test pins down which formats may become display copies.
 */
#include "native_media/image_format.h"

#include <gtest/gtest.h>

#include <string>

namespace nuvra::native_media {
namespace {

std::optional<ImageFormat> sniff(std::string_view s) {
  return sniff_image_format({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

TEST(ImageFormat, SignaturesFromTheLeadingBytes) {
  using namespace std::string_literals;
  struct Case {
    // An owning string built from an s literal keeps embedded nulls, which a plain C string would
    // cut off.
    std::string bytes;
    std::optional<ImageFormat> format;
  };
  // The AVIF sample is split in two literals because a hex escape takes in every hex digit that
  // follows: the f of "ftyp" would otherwise join \x1c.
  const Case cases[] = {
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, ImageFormat::Png},
      {"\xff\xd8\xff\xe0\0\x10JFIF"s, ImageFormat::Jpeg},
      {"RIFF\x10\0\0\0WEBPVP8 "s, ImageFormat::WebP},
      {"GIF89a\x01\0\x01\0"s, ImageFormat::Gif},
      {"GIF87a"s, ImageFormat::Gif},
      {"BM\x36\0\0\0"s, ImageFormat::Bmp},
      {"\0\0\1\0\1\0\x10\x10"s, ImageFormat::Ico},
      {"II*\0\x08\0\0\0"s, ImageFormat::Tiff},
      {"MM\0*\0\0\0\x08"s, ImageFormat::Tiff},
      {"P6\n4 4\n255\n"s, ImageFormat::Pnm},
      {"\0\0\0\x1c"
       "ftypavif"s,
       ImageFormat::Avif},
      // No signature: text formats and near misses.
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>"s, std::nullopt},
      {"<?xml version=\"1.0\"?><svg/>"s, std::nullopt},
      {"<!doctype html><html>"s, std::nullopt},
      {"RIFF\x10\0\0\0WAVEfmt "s, std::nullopt},
      {"\x89PNG\r\n"s, std::nullopt},  // cut short
      {"\xff\xd8"s, std::nullopt},
      {"GIF90a"s, std::nullopt},
      {"P8\n"s, std::nullopt},
      {""s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff(c.bytes), c.format) << c.bytes;
}

TEST(ImageFormat, OnlyTheFirstSixteenBytesCount) {
  std::string late(16, 'x');
  late += "\x89PNG\r\n\x1a\n";
  // The 16 filler bytes put the PNG signature at offset 16, the first byte no longer looked at.
  EXPECT_EQ(sniff(late), std::nullopt);
  // The WebP form type sits at 8..11, within the window even for a long file.
  std::string webp = std::string("RIFF\xff\xff\0\0WEBP", 12) + std::string(100, '\0');
  // The explicit length 12 above keeps the two nulls of the size field. Built from the pointer
  // alone, the string would end after six bytes and lose "WEBP".
  EXPECT_EQ(sniff(webp), ImageFormat::WebP);
}

TEST(ImageFormat, DisplaySourcesArePngJpegAndWebp) {
  EXPECT_TRUE(is_display_source(ImageFormat::Png));
  EXPECT_TRUE(is_display_source(ImageFormat::Jpeg));
  EXPECT_TRUE(is_display_source(ImageFormat::WebP));
  // A sample of recognised formats that must still be turned down as display sources.
  for (auto f : {ImageFormat::Gif, ImageFormat::Bmp, ImageFormat::Ico, ImageFormat::Tiff, ImageFormat::Avif}) {
    EXPECT_FALSE(is_display_source(f)) << image_format_name(f);
  }
}

}  // namespace
}  // namespace nuvra::native_media
