// Decoding, scaling and encoding of display copies on libvips, loaded by the
// program on first use (see native_media/vips_codec.h).
#include "native_media/vips_codec.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vips/vips8>

namespace nuvra::vips_codec {
namespace {

using vips::VImage;

void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    vips_init("nuvra");
    // Cached operations would keep source buffers alive and answer a stored
    // copy's old header after it was replaced.
    vips_cache_set_max(0);
    vips_block_untrusted_set(TRUE);
    // Decoding is serial, so more workers per image only add buffers; copies
    // of several images run side by side on the blocking pool instead.
    if (!std::getenv("VIPS_CONCURRENCY")) vips_concurrency_set(2);
    // Damaged downloads are answered as errors; the library's warnings about
    // them would only fill the log.
    g_log_set_handler(
        "VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  });
}

// The last line of the library's error text, which names the failing step.
std::string vips_message(const vips::VError& e) {
  std::string text = e.what();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (auto nl = text.rfind('\n'); nl != std::string::npos) text.erase(0, nl + 1);
  return text.empty() ? std::string("image processing failed") : text;
}

struct BlobRef {
  VipsBlob* blob;
  explicit BlobRef(VipsBlob* b) : blob(b) {}
  ~BlobRef() {
    if (blob) vips_area_unref(VIPS_AREA(blob));
  }
  BlobRef(const BlobRef&) = delete;
  BlobRef& operator=(const BlobRef&) = delete;
  std::vector<std::uint8_t> bytes() const {
    std::size_t n = 0;
    auto* p = static_cast<const std::uint8_t*>(vips_blob_get(blob, &n));
    return {p, p + n};
  }
};

VImage load_buffer(native_media::CodecSource format, VipsBlob* blob) {
  auto* opts = VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR);
  switch (format) {
    case native_media::CodecSource::Png: return VImage::pngload_buffer(blob, opts);
    case native_media::CodecSource::Jpeg: return VImage::jpegload_buffer(blob, opts);
    default: return VImage::webpload_buffer(blob, opts);
  }
}

int orientation_of(const VImage& image) {
  if (image.get_typeof(VIPS_META_ORIENTATION) == 0) return 1;
  int o = image.get_int(VIPS_META_ORIENTATION);
  return o >= 1 && o <= 8 ? o : 1;
}

bool swaps_sides(int orientation) { return orientation >= 5; }

// Pixels to 8-bit sRGB, with alpha kept as the fourth channel.
VImage to_srgb8(VImage image) {
  if (image.interpretation() != VIPS_INTERPRETATION_sRGB || image.format() != VIPS_FORMAT_UCHAR) {
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  return image;
}

void render(const std::uint8_t* source, std::size_t size, native_media::CodecSource format, std::uint32_t edge,
            std::uint64_t decode_limit, int jpeg_quality,
            native_media::CodecSize (*scale)(native_media::CodecSize, std::uint32_t), native_media::CodecRender* out) {
  using Outcome = native_media::CodecRender::Outcome;
  *out = native_media::CodecRender{};
  out->outcome = Outcome::Unsupported;
  ensure_vips();

  VipsBlob* blob = vips_blob_new(nullptr, source, size);
  BlobRef blob_ref(blob);
  VImage in;
  try {
    in = load_buffer(format, blob);
  } catch (const vips::VError&) {
    vips_error_clear();
    return;
  }

  const std::uint64_t decoded = std::uint64_t(in.width()) * std::uint64_t(in.height()) * std::uint64_t(in.bands()) *
                                std::uint64_t(vips_format_sizeof(in.format()));
  if (decoded > decode_limit) return;

  // Sizes are those of the upright picture: a phone photo stored sideways is
  // scaled as it is shown.
  const int orientation = orientation_of(in);
  native_media::CodecSize upright{std::uint32_t(in.width()), std::uint32_t(in.height())};
  if (swaps_sides(orientation)) std::swap(upright.width, upright.height);
  out->source = upright;
  if (upright.width == 0 || upright.height == 0 || std::max(upright.width, upright.height) <= edge) {
    out->outcome = Outcome::Fits;
    return;
  }

  const native_media::CodecSize target = scale(upright, edge);
  // The pipeline works on the stored pixels and turns them upright last, on
  // the small image, so the decoder can stream.
  native_media::CodecSize stored = target;
  if (swaps_sides(orientation)) std::swap(stored.width, stored.height);

  const bool alpha = in.has_alpha();
  VImage small;
  try {
    VImage x = to_srgb8(in);
    if (x.bands() != (alpha ? 4 : 3)) return;
    const double hshrink = double(x.width()) / double(stored.width);
    const double vshrink = double(x.height()) / double(stored.height);
    auto* kernel = VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3);
    if (alpha) {
      x = x.premultiply().reduce(hshrink, vshrink, kernel).unpremultiply().rint().cast(VIPS_FORMAT_UCHAR);
    } else {
      x = x.reduce(hshrink, vshrink, kernel);
    }
    if (x.width() != int(stored.width) || x.height() != int(stored.height)) {
      x = x.embed(0, 0, int(stored.width), int(stored.height), VImage::option()->set("extend", VIPS_EXTEND_COPY));
    }
    // Decoding happens here; a source that fails to decode fails this step.
    small = x.copy_memory();
  } catch (const vips::VError&) {
    vips_error_clear();
    return;
  }

  out->outcome = Outcome::Failed;
  try {
    if (orientation != 1) small = small.autorot();
  } catch (const vips::VError& e) {
    out->message = vips_message(e);
    return;
  }

  try {
    VipsBlob* encoded = nullptr;
    if (alpha) {
      encoded = small.pngsave_buffer(
          VImage::option()->set("compression", 1)->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL)->set("strip", true));
      out->extension = "png";
    } else {
      encoded = small.jpegsave_buffer(VImage::option()->set("Q", jpeg_quality)->set("strip", true));
      out->extension = "jpg";
    }
    BlobRef ref(encoded);
    out->bytes = ref.bytes();
  } catch (const vips::VError& e) {
    out->message = vips_message(e);
    return;
  }
  out->size = {std::uint32_t(small.width()), std::uint32_t(small.height())};
  out->outcome = Outcome::Copied;
}

native_media::CodecSize read_size(int fd, bool jpeg) {
  ensure_vips();
  try {
    // From the descriptor the caller checked, never the path again.
    vips::VSource source = vips::VSource::new_from_descriptor(fd);
    VImage img = jpeg ? VImage::jpegload_source(source) : VImage::pngload_source(source);
    return {std::uint32_t(img.width()), std::uint32_t(img.height())};
  } catch (const vips::VError&) {
    vips_error_clear();
    return {};
  }
}

const native_media::VipsCodec kCodec{native_media::kVipsCodecVersion, &render, &read_size};

}  // namespace
}  // namespace nuvra::vips_codec

extern "C" __attribute__((visibility("default"))) const nuvra::native_media::VipsCodec* nuvra_vips_codec() {
  return &nuvra::vips_codec::kCodec;
}
