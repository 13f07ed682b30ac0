#include "native_media/display_copy.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vips/vips8>

#include "gateway/text.h"
#include "native_media/image_format.h"
#include "native_media/service.h"

namespace nuvra::native_media {

namespace fs = std::filesystem;
using vips::VImage;

namespace {

fw::CommandError bad_image(std::string message) { return fw::CommandError::make("bad_image", std::move(message)); }
fw::CommandError unreadable() { return bad_image("unreadable image"); }
fw::CommandError unsupported() { return bad_image("unsupported image"); }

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

VImage load_buffer(ImageFormat format, VipsBlob* blob) {
  auto* opts = VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR);
  switch (format) {
    case ImageFormat::Png:
      return VImage::pngload_buffer(blob, opts);
    case ImageFormat::Jpeg:
      return VImage::jpegload_buffer(blob, opts);
    default:
      return VImage::webpload_buffer(blob, opts);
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

}  // namespace

std::uint32_t display_edge(std::optional<std::uint32_t> max_edge) {
  if (!max_edge) return kDefaultDisplayEdge;
  return std::clamp(*max_edge, kMinDisplayEdge, kMaxDisplayEdge);
}

PixelSize scaled_to_edge(PixelSize source, std::uint32_t edge) {
  const double s = double(edge) / double(std::max(source.width, source.height));
  auto side = [s](std::uint32_t v) {
    double r = std::round(double(v) * s);  // halves away from zero
    return r < 1 ? std::uint32_t(1) : std::uint32_t(r);
  };
  return {side(source.width), side(source.height)};
}

fw::Json serialize_display_image(const DisplayImage& image) {
  fw::Json j = fw::Json::object();
  j["path"] = image.path ? fw::Json(*image.path) : fw::Json(nullptr);
  j["width"] = image.width;
  j["height"] = image.height;
  return j;
}

bool is_image_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string t = gateway::ascii_lowercase(gateway::trim_unicode_whitespace(*content_type));
  return t.starts_with("image/");
}

Expected<void, std::string> write_file_creating_dirs(const fs::path& target, std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return make_unexpected(ec.message());
  }
  std::uint64_t nonce = 0;
  if (getrandom(&nonce, sizeof nonce, 0) != sizeof nonce) {
    static std::atomic<std::uint64_t> counter{0};
    nonce = (std::uint64_t(getpid()) << 32) ^ ++counter;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(nonce));
  fs::path tmp = target;
  tmp.replace_extension(std::string(hex) + ".tmp");

  auto fail = [&tmp](int err) -> Expected<void, std::string> {
    ::unlink(tmp.c_str());
    return make_unexpected(std::string(std::strerror(err)));
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return make_unexpected(std::string(std::strerror(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(err);
    }
    done += std::size_t(n);
  }
  int rc;
  do rc = ::fsync(fd);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  if (::close(fd) < 0 && errno != EINTR) return fail(errno);
  if (::rename(tmp.c_str(), target.c_str()) < 0) return fail(errno);
  return {};
}

Expected<DisplayRender, fw::CommandError> render_display_copy(std::span<const std::uint8_t> source,
                                                              std::uint32_t edge) {
  auto format = sniff_image_format(source);
  if (!format) return make_unexpected(unreadable());
  if (!is_display_source(*format)) return make_unexpected(unsupported());
  ensure_vips();

  VipsBlob* blob = vips_blob_new(nullptr, source.data(), source.size());
  BlobRef blob_ref(blob);
  VImage in;
  try {
    in = load_buffer(*format, blob);
  } catch (const vips::VError&) {
    vips_error_clear();
    return make_unexpected(unsupported());
  }

  const std::uint64_t decoded = std::uint64_t(in.width()) * std::uint64_t(in.height()) * std::uint64_t(in.bands()) *
                                std::uint64_t(vips_format_sizeof(in.format()));
  if (decoded > kDecodeLimit) return make_unexpected(unsupported());

  // Sizes are those of the upright picture: a phone photo stored sideways is
  // scaled as it is shown.
  const int orientation = orientation_of(in);
  PixelSize upright{std::uint32_t(in.width()), std::uint32_t(in.height())};
  if (swaps_sides(orientation)) std::swap(upright.width, upright.height);

  DisplayRender out{upright, std::nullopt};
  if (upright.width == 0 || upright.height == 0 || std::max(upright.width, upright.height) <= edge) return out;

  const PixelSize target = scaled_to_edge(upright, edge);
  // The pipeline works on the stored pixels and turns them upright last, on
  // the small image, so the decoder can stream.
  PixelSize stored = target;
  if (swaps_sides(orientation)) std::swap(stored.width, stored.height);

  const bool alpha = in.has_alpha();
  VImage small;
  try {
    VImage x = to_srgb8(in);
    if (x.bands() != (alpha ? 4 : 3)) return make_unexpected(unsupported());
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
    return make_unexpected(unsupported());
  }

  try {
    if (orientation != 1) small = small.autorot();
  } catch (const vips::VError& e) {
    return make_unexpected(bad_image(vips_message(e)));
  }

  EncodedCopy copy;
  try {
    VipsBlob* encoded = nullptr;
    if (alpha) {
      encoded = small.pngsave_buffer(
          VImage::option()->set("compression", 1)->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL)->set("strip", true));
      copy.extension = "png";
    } else {
      encoded = small.jpegsave_buffer(VImage::option()->set("Q", kJpegQuality)->set("strip", true));
      copy.extension = "jpg";
    }
    BlobRef ref(encoded);
    copy.bytes = ref.bytes();
  } catch (const vips::VError& e) {
    return make_unexpected(bad_image(vips_message(e)));
  }
  copy.size = {std::uint32_t(small.width()), std::uint32_t(small.height())};
  out.copy = std::move(copy);
  return out;
}

Expected<DisplayImage, fw::CommandError> make_display_copy(std::span<const std::uint8_t> source, const fs::path& root,
                                                           std::string_view key, std::uint32_t edge) {
  auto rendered = render_display_copy(source, edge);
  if (!rendered) return make_unexpected(rendered.error());
  if (!rendered->copy) return DisplayImage{std::nullopt, rendered->source.width, rendered->source.height};
  const EncodedCopy& copy = *rendered->copy;
  const fs::path target = display_copy_path(root, key, edge, copy.extension);
  if (!write_file_creating_dirs(target, copy.bytes)) {
    return make_unexpected(fw::CommandError::make("io", "the display copy could not be stored"));
  }
  return DisplayImage{cache_path_to_key(root, target), copy.size.width, copy.size.height};
}

PixelSize read_copy_size(const fs::path& file) {
  ensure_vips();
  const std::string ext = file.extension().string();
  try {
    VImage img;
    if (ext == ".jpg") {
      img = VImage::jpegload(file.c_str());
    } else if (ext == ".png") {
      img = VImage::pngload(file.c_str());
    } else {
      return {};
    }
    return {std::uint32_t(img.width()), std::uint32_t(img.height())};
  } catch (const vips::VError&) {
    vips_error_clear();
    return {};
  }
}

}  // namespace nuvra::native_media
