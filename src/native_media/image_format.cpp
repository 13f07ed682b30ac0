/*
 * Recognises an image format by comparing the first bytes of the data with a table of fixed
 * signatures, then with two patterns the table cannot express. The first match wins, and data that
 * matches nothing gives an empty result, not an error. The other functions work on the resulting
 * enum value alone and never see the bytes. Nothing here keeps state or decodes an image, so a
 * match says nothing about the rest of the data.
 */
#include "native_media/image_format.h"

#include <algorithm>
#include <array>

namespace nuvra::native_media {

namespace {

struct Signature {
  ImageFormat format;
  std::size_t offset;
  // The sv literals carry their own length, so embedded nulls count: "II*\0" is four bytes, not
  // three.
  std::string_view bytes;
};

using namespace std::string_view_literals;

// Order matters only where one signature is a prefix of another (none here).
constexpr std::array kSignatures{
    Signature{ImageFormat::Png, 0, "\x89PNG\r\n\x1a\n"sv},
    Signature{ImageFormat::Jpeg, 0, "\xff\xd8\xff"sv},
    Signature{ImageFormat::Gif, 0, "GIF87a"sv},
    Signature{ImageFormat::Gif, 0, "GIF89a"sv},
    Signature{ImageFormat::Tiff, 0, "II*\0"sv},
    Signature{ImageFormat::Tiff, 0, "MM\0*"sv},
    Signature{ImageFormat::Bmp, 0, "BM"sv},
    Signature{ImageFormat::Ico, 0, "\0\0\1\0"sv},
    Signature{ImageFormat::Hdr, 0, "#?RADIANCE"sv},
    Signature{ImageFormat::OpenExr, 0, "v/1\1"sv},
    Signature{ImageFormat::Farbfeld, 0, "farbfeld"sv},
    Signature{ImageFormat::Qoi, 0, "qoif"sv},
    Signature{ImageFormat::Dds, 0, "DDS "sv},
    Signature{ImageFormat::Avif, 4, "ftypavif"sv},
};

bool has_at(std::span<const std::uint8_t> data, std::size_t offset, std::string_view sig) {
  // This check comes first because the three-iterator std::equal below does not know where the
  // data ends. An AVIF signature needs 4 + 8 = 12 bytes.
  if (data.size() < offset + sig.size()) return false;
  // Both sides are compared as unsigned bytes. Where char is signed, '\x89' is -119 and would not
  // equal the data byte 137.
  return std::equal(sig.begin(), sig.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

}  // namespace

std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> bytes) {
  // Input shorter than the window is taken whole, so empty data is allowed and simply matches
  // nothing.
  auto head = bytes.first(std::min(bytes.size(), kSignatureBytes));
  for (const auto& s : kSignatures) {
    if (has_at(head, s.offset, s.bytes)) return s.format;
  }
  // RIFF container whose form type is WEBP.
  if (has_at(head, 0, "RIFF") && has_at(head, 8, "WEBP")) return ImageFormat::WebP;
  // Netpbm: "P1" to "P7" followed by white space.
  if (head.size() >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7' &&
      (head[2] == ' ' || head[2] == '\n' || head[2] == '\r' || head[2] == '\t')) {
    return ImageFormat::Pnm;
  }
  return std::nullopt;
}

bool is_display_source(ImageFormat format) {
  return format == ImageFormat::Png || format == ImageFormat::Jpeg || format == ImageFormat::WebP;
}

std::string_view image_format_name(ImageFormat format) {
  // Without a default label, compilers can warn when a new enumerator has no name here. The return
  // below the switch serves values outside the enum.
  switch (format) {
    case ImageFormat::Png: return "png";
    case ImageFormat::Jpeg: return "jpeg";
    case ImageFormat::Gif: return "gif";
    case ImageFormat::WebP: return "webp";
    case ImageFormat::Bmp: return "bmp";
    case ImageFormat::Ico: return "ico";
    case ImageFormat::Tiff: return "tiff";
    case ImageFormat::Pnm: return "pnm";
    case ImageFormat::Hdr: return "hdr";
    case ImageFormat::OpenExr: return "openexr";
    case ImageFormat::Farbfeld: return "farbfeld";
    case ImageFormat::Qoi: return "qoi";
    case ImageFormat::Dds: return "dds";
    case ImageFormat::Avif: return "avif";
  }
  return "unknown";
}

}  // namespace nuvra::native_media
