// Image formats recognised from their leading bytes, never from a URL or a
// content type. The table knows more formats than the display copies accept,
// so a known but unaccepted format (GIF, BMP, …) can be told apart from data
// that is no image at all. Text formats such as SVG have no signature.
#pragma once

#ifndef NUVRA_BUILDING_NATIVE_MEDIA
#error "native_media/image_format.h is private to nuvra_native_media"
#endif

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace nuvra::native_media {

enum class ImageFormat { Png, Jpeg, Gif, WebP, Bmp, Ico, Tiff, Pnm, Hdr, OpenExr, Farbfeld, Qoi, Dds, Avif };

// Bytes looked at: at most this many from the start.
inline constexpr std::size_t kSignatureBytes = 16;

std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> bytes);

// PNG, JPEG and WebP: the formats a display copy is made from.
bool is_display_source(ImageFormat format);

std::string_view image_format_name(ImageFormat format);

}  // namespace nuvra::native_media
