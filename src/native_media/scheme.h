// The "nuvra-media" scheme: serves proxies, thumbnail sprites and display
// copies from the media cache, whole or as one byte range, under fixed
// headers. Read-only; never starts work. One handler serves the webview's
// scheme and the loopback media server of the desktop build.
#pragma once

#ifndef NUVRA_BUILDING_NATIVE_MEDIA
#error "native_media/scheme.h is private to nuvra_native_media"
#endif

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/uri_scheme.h"
#include "platform/values.h"
#include "runtime/expected.h"

namespace nuvra::fw {
class App;
}

namespace nuvra::native_media {

inline constexpr std::uint64_t kMaxRangeBytes = 4'194'304;   // 4 MiB
inline constexpr std::uint64_t kMaxWholeBytes = 67'108'864;  // 64 MiB

// One range of a Range header against a file of `size` bytes.
struct ByteRange {
  enum class Kind { Slice, NotSatisfiable, Ignored };
  Kind kind = Kind::Ignored;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive, before the 4 MiB cut
  bool operator==(const ByteRange&) const = default;
};
ByteRange parse_byte_range(std::string_view value, std::uint64_t size);

// A MediaPath (the URI path with or without its leading "/") resolved to the
// cache file below root; nothing when it is malformed.
std::optional<std::filesystem::path> resolve_media_path(const std::filesystem::path& root, std::string_view path);

// The path component of a request URI, undecoded, without query or fragment.
std::string uri_path(std::string_view uri);

// The response for one request against the cache at `root`; without a root
// (the service is unavailable) 404 without headers.
platform::UriResponse serve_media_request(const std::optional<std::filesystem::path>& root,
                                          const platform::UriRequest& req);
// The same answer without waiting on the disk, for a consumer that sends
// files itself; nothing when it would wait (a path not in the kernel's
// caches, or bytes to read).
std::optional<platform::UriResponse> serve_media_request_now(const std::filesystem::path& root,
                                                             const platform::UriRequest& req);

// Answers at once when that waits on nothing (`root_now` gives the root
// already at hand, nothing otherwise), else in one task on the blocking pool
// with `root` (nothing: the service is unavailable).
void answer_media_request(const std::function<std::optional<std::filesystem::path>()>& root_now,
                          std::function<std::optional<std::filesystem::path>()> root, platform::UriRequest req,
                          platform::UriResponder respond);

platform::Headers media_common_headers();
platform::UriResponse media_error_response(int status);

}  // namespace nuvra::native_media
