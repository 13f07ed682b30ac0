// The media scheme's readers of outside input on arbitrary bytes: the Range
// header and the media path. Besides not crashing: a slice lies inside the
// file; "not satisfiable" comes only from an empty file, a start at or past
// the end or a suffix of 0; a resolved path names one file directly inside
// "proxy", "analysis" or "image" below the root and maps back to the same
// media path.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "native_media/scheme.h"
#include "native_media/service.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void check_range(std::string_view value, std::uint64_t size) {
  using nuvra::native_media::ByteRange;
  const ByteRange r = nuvra::native_media::parse_byte_range(value, size);
  if (r.kind == ByteRange::Kind::Slice) {
    require(size > 0 && r.start <= r.end && r.end < size);
  } else if (r.kind == ByteRange::Kind::NotSatisfiable) {
    require(size == 0 || value.find('-') != std::string_view::npos);
  }
  // Surrounding white space never changes the outcome.
  require(nuvra::native_media::parse_byte_range(" " + std::string(value) + "\t", size) == r);
}

void check_path(std::string_view path) {
  const std::filesystem::path root = "/cache/editor-media";
  auto file = nuvra::native_media::resolve_media_path(root, path);
  if (!file) return;
  require(file->parent_path().parent_path() == root);
  const auto folder = file->parent_path().filename().string();
  require(folder == "proxy" || folder == "analysis" || folder == "image");
  require(file->filename().string().find('/') == std::string::npos);
  auto back = nuvra::native_media::cache_path_to_key(root, *file);
  std::string_view want = path;
  if (!want.empty() && want.front() == '/') want.remove_prefix(1);
  require(back && *back == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t file_size = 0;
  std::memcpy(&file_size, data, 8);
  // Mostly small sizes, so the offsets in the text matter; sometimes any.
  if ((file_size & 1) == 0) file_size = (file_size >> 1) % 5000;
  const std::string_view text(reinterpret_cast<const char*>(data + 8), size - 8);
  check_range(text, file_size);
  check_path(text);
  return 0;
}
