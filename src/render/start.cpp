/*
 * Holds the small checks made around starting an export, each working from its arguments alone
 * except the destination test, which asks the file system. They do not call one another and keep
 * no state, so no order is needed between them. Refusals travel in the return value, as a
 * sentence, nullopt, 0 or true.
 */
#include "render/start.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/url/url.h"
#include "gateway/download/url_policy.h"
#include "runtime/json_number.h"
#include "runtime/text.h"

namespace nuvra::render {

// A result of 0 may mean a real zero, a missing member or an unusable value; callers cannot tell
// which.
std::uint64_t json_u64_field(const fw::Json& value, const char* member) {
  if (!value.is_object()) return 0;
  auto it = value.find(member);
  if (it == value.end()) return 0;
  return rt::json_unsigned(*it).value_or(0);
}

std::optional<std::string> check_export_backend(const gateway::api::ApiOriginsRecord& origins,
                                                std::string_view api_base) {
  auto u = url::parse(api_base);
  if (!u) return "Invalid desktop backend";
  constexpr const char* kNotConfigured = "Export media must use the configured standalone backend.";
  if (!gateway::download::is_allowed_api_url(origins.origins, origins.allow_loopback, api_base)) return kNotConfigured;
  if (rt::trim_trailing_slashes(api_base) != u->origin()) return kNotConfigured;
  return std::nullopt;
}

Expected<std::uint64_t, std::string> snapshot_duration(const fw::Json& snapshot) {
  std::uint64_t frames = 0;
  if (snapshot.is_object()) {
    auto it = snapshot.find("durationInFrames");
    // Absent and unreadable counts both stay 0, so the range test below refuses them too.
    if (it != snapshot.end()) frames = rt::json_unsigned(*it).value_or(frames);
  }
  if (frames < 1 || frames > kMaxDurationInFrames) return make_unexpected(std::string("Invalid timeline duration"));
  return frames;
}

std::optional<std::string> lowercase_extension(const std::filesystem::path& path) {
  auto fname = path.filename().string();
  if (fname.empty() || fname == "." || fname == "..") return std::nullopt;
  // The last dot decides: "x.tar.GZ" gives "gz", and ".mp4" has no extension because its only dot
  // comes first.
  auto dot = fname.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  auto ext = fname.substr(dot + 1);
  if (!rt::is_valid_utf8(ext)) return std::nullopt;
  return rt::ascii_lowercase(ext);
}

bool destination_taken(const std::filesystem::path& path) {
  struct stat st;
  // lstat does not follow a final link, so a dangling one is still found.
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

std::optional<std::string> new_render_job_id(std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  // A negative count would wrap to a huge number in the unsigned cast below.
  if (since.count() < 0) return std::nullopt;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return "render-" + std::to_string(static_cast<unsigned long long>(ns));
}

}  // namespace nuvra::render
