// media_cache_get: remote image bytes through the image byte cache. Errors
// are texts: "code: message", or the API origins' own text alone.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "framework/app.h"
#include "gateway/api/api_origins.h"
#include "gateway/download/guarded_download.h"
#include "gateway/http/http_client.h"
#include "native_media/commands.h"
#include "native_media/display_copy.h"
#include "native_media/image_cache.h"
#include "runtime/runtime.h"

namespace nuvra::native_media {

namespace fs = std::filesystem;

namespace {

// The whole file, or nothing when it cannot be read.
std::optional<fw::Bytes> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  fw::Bytes data;
  std::uint8_t buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  ::close(fd);
  return data;
}

}  // namespace

void media_cache_get(fw::CommandCall& call) {
  auto state = gateway::api_origins_of(call.app());
  if (!state) return call.reject_text(fw::kApiOriginsBusy);
  auto policy = gateway::effective_media_hosts(*state);
  if (!policy) return call.reject_text(policy.error());
  const std::string url = call.text("url");
  auto parsed = gateway::check_url_policy(*policy, url);
  if (!parsed) return call.reject_text(parsed.error().code_message());
  auto base = call.app().app_cache_dir();
  if (!base) return call.reject_text("io: no cache directory");
  const fs::path folder = *base / kImageCacheFolder;
  const fs::path file = folder / image_cache_file_name(image_cache_key(*parsed));

  if (auto cached = read_whole_file(file); cached && !cached->empty()) return call.resolve_bytes(std::move(*cached));

  auto response = gateway::get_checked(gateway::http::policy_http_client(), *policy, url, kImageDownloadLimit,
                                       is_image_content_type);
  if (!response) return call.reject_text(response.error().code_message());
  auto body = gateway::read_body_limited(std::move(*response), kImageDownloadLimit);
  if (!body) return call.reject_text(body.error().code_message());

  // A failed store still answers the bytes and counts nothing.
  if (write_file_creating_dirs(file, *body) && count_image_store()) {
    rt::Runtime::instance().spawn_blocking([folder] { trim_media_cache_dir(folder); });
  }
  call.resolve_bytes(std::move(*body));
}

}  // namespace nuvra::native_media
