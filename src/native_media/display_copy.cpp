/*
 * Scales image bytes down to a display copy and stores it under the cache root. make_display_copy
 * has render_display_copy identify the format and run the codec, then writes the result through a
 * temporary file, or writes nothing when the image already fits. The codec is a separately loaded
 * module, found on first use and shared by rendering and by read_copy_size. Its size rule is
 * passed in from here as a callback.
 */
#include "native_media/display_copy.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/files/part_file.h"
#include "native_media/image_format.h"
#include "native_media/service.h"
#include "native_media/vips_codec.h"
#include "runtime/fd.h"
#include "runtime/random.h"
#include "runtime/text.h"

namespace nuvra::native_media {

namespace fs = std::filesystem;

namespace {

fw::CommandError bad_image(std::string message) { return fw::CommandError::make("bad_image", std::move(message)); }
fw::CommandError unreadable() { return bad_image("unreadable image"); }
fw::CommandError unsupported() { return bad_image("unsupported image"); }

// The codec module sits beside the program, or in the build tree for the
// tests and benchmarks. Loaded once; a failure is kept and answered each time.
struct LoadedCodec {
  // Null when no place gave a usable module; `error` then says why, and is empty otherwise.
  const VipsCodec* codec = nullptr;
  std::string error;
};

const LoadedCodec& codec() {
  // The language runs this initialiser once even when threads race to it, so a module installed
  // later is noticed only after a restart.
  static const LoadedCodec loaded = [] {
    LoadedCodec l;
    std::vector<fs::path> places;
    std::error_code ec;
    if (auto exe = fs::read_symlink("/proc/self/exe", ec); !ec) places.push_back(exe.parent_path() / kVipsCodecFile);
    places.push_back(fs::path(NUVRA_CODEC_DIR) / kVipsCodecFile);
    for (const auto& place : places) {
      // A missing file records no error, so "is not installed" is answered only when no place held
      // a module at all.
      if (!fs::exists(place, ec)) continue;
      // RTLD_NOW binds every function at load, so an unresolved one fails here and not in the
      // middle of a render.
      void* handle = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        const char* why = ::dlerror();
        l.error = why ? why : "cannot be loaded";
        continue;
      }
      auto entry = reinterpret_cast<const VipsCodec* (*)()>(::dlsym(handle, kVipsCodecEntry));
      const VipsCodec* c = entry ? entry() : nullptr;
      // The version is compared before any function of the table is called, as a module built
      // against another layout would be called wrongly.
      if (!c || c->version != kVipsCodecVersion) {
        l.error = "the image codec does not match this program";
        ::dlclose(handle);
        continue;
      }
      l.codec = c;  // kept for the life of the process
      // Drops the complaint of an earlier place: a broken module beside the program does not
      // matter once the build tree's one loads.
      l.error.clear();
      return l;
    }
    if (l.error.empty()) l.error = std::string(kVipsCodecFile) + " is not installed";
    return l;
  }();
  return loaded;
}

fw::CommandError no_codec() { return bad_image("image codec unavailable: " + codec().error); }

// Given to the codec as a function pointer, so that the copy follows the same rounding as
// scaled_to_edge.
CodecSize scale_for_codec(CodecSize source, std::uint32_t edge) {
  auto s = scaled_to_edge(PixelSize{source.width, source.height}, edge);
  return {s.width, s.height};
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
    // A 3 x 10000 source at edge 256 has a short side of 3 * 0.0256 = 0.08, which rounds to 0 and
    // is raised to 1.
    return r < 1 ? std::uint32_t(1) : std::uint32_t(r);
  };
  return {side(source.width), side(source.height)};
}

fw::Json serialize_display_image(const DisplayImage& image) {
  fw::Json j = fw::Json::object();
  j["path"] = fw::or_null(image.path);
  j["width"] = image.width;
  j["height"] = image.height;
  return j;
}

bool is_image_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string t = rt::ascii_lowercase(rt::trim_unicode_whitespace(*content_type));
  return t.starts_with("image/");
}

namespace {

// "{stem}.{16 hex}.tmp" beside the target: a twin of its own for each write.
std::string twin_name(const fs::path& target) {
  std::uint64_t nonce = 0;
  if (!rt::fill_random(&nonce, sizeof nonce)) {
    // Without random bytes, the process id in the upper half and a counter in the lower keep names
    // apart between running processes and between calls.
    static std::atomic<std::uint64_t> counter{0};
    nonce = (std::uint64_t(getpid()) << 32) ^ ++counter;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(nonce));
  // Only the last extension goes: "k-256.jpg" becomes "k-256.{16 hex}.tmp". It stays in the
  // target's folder, so the final rename does not cross file systems.
  return target.filename().replace_extension(std::string(hex) + ".tmp").native();
}

}  // namespace

Expected<void, std::string> write_file_creating_dirs(const fs::path& target, std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  // A bare file name has no parent, and creating an empty path would fail. Folders that already
  // exist are no error.
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return make_unexpected(ec.message());
  }
  auto part = files::create_temp_part_file(target, {.next_name = [&] { return twin_name(target); }});
  if (!part) return make_unexpected(part.error());
  if (auto w = part->write(bytes); !w) return w;
  return part->commit();
}

Expected<DisplayRender, fw::CommandError> render_display_copy(std::span<const std::uint8_t> source,
                                                              std::uint32_t edge) {
  // The signature is judged before the codec is loaded, so a bad source gets the same answer
  // whether or not the module is installed.
  auto format = sniff_image_format(source);
  if (!format) return make_unexpected(unreadable());
  if (!is_display_source(*format)) return make_unexpected(unsupported());
  const VipsCodec* c = codec().codec;
  if (!c) return make_unexpected(no_codec());
  // Whatever is_display_source admits besides PNG and JPEG is handed over as WebP, so a format
  // added there needs a branch here.
  const CodecSource kind = *format == ImageFormat::Png    ? CodecSource::Png
                           : *format == ImageFormat::Jpeg ? CodecSource::Jpeg
                                                          : CodecSource::WebP;
  CodecRender r;
  c->render(source.data(), source.size(), kind, edge, kDecodeLimit, kJpegQuality, &scale_for_codec, &r);
  switch (r.outcome) {
    case CodecRender::Outcome::Unsupported: return make_unexpected(unsupported());
    case CodecRender::Outcome::Failed: return make_unexpected(bad_image(std::move(r.message)));
    case CodecRender::Outcome::Fits: return DisplayRender{{r.source.width, r.source.height}, std::nullopt};
    case CodecRender::Outcome::Copied: break;
  }
  EncodedCopy copy{std::move(r.bytes), std::move(r.extension), {r.size.width, r.size.height}};
  return DisplayRender{{r.source.width, r.source.height}, std::move(copy)};
}

Expected<DisplayImage, fw::CommandError> make_display_copy(std::span<const std::uint8_t> source, const fs::path& root,
                                                           std::string_view key, std::uint32_t edge) {
  auto rendered = render_display_copy(source, edge);
  if (!rendered) return make_unexpected(rendered.error());
  // Nothing is written for an image that fits: the path is null and the size is the source's own,
  // upright.
  if (!rendered->copy) return DisplayImage{std::nullopt, rendered->source.width, rendered->source.height};
  const EncodedCopy& copy = *rendered->copy;
  // The edge is part of the name, so copies of one image at different edges do not replace each
  // other.
  const fs::path target = display_copy_path(root, key, edge, copy.extension);
  if (!write_file_creating_dirs(target, copy.bytes)) {
    return make_unexpected(fw::CommandError::make("io", "the display copy could not be stored"));
  }
  return DisplayImage{cache_path_to_key(root, target), copy.size.width, copy.size.height};
}

PixelSize read_copy_size(const rt::Fd& file, std::string_view ext) {
  if ((ext != "jpg" && ext != "png") || !file) return {};
  const VipsCodec* c = codec().codec;
  if (!c) return {};
  auto size = c->read_size(file.get(), ext == "jpg");
  return {size.width, size.height};
}

}  // namespace nuvra::native_media
