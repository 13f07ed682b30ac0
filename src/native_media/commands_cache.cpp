// media_cache_get: remote image bytes through the image byte cache. Errors
// are texts: "code: message", or the API origins' own text alone.
#include "base/http/http_client.h"
#include "framework/app.h"
#include "gateway/api/api_origins.h"
#include "gateway/download/guarded_download.h"
#include "native_media/commands.h"
#include "native_media/display_copy.h"
#include "native_media/image_cache.h"
#include "runtime/fd.h"
#include "runtime/runtime.h"

namespace nuvra::native_media {

namespace fs = std::filesystem;

namespace {

// The cached bytes, or nothing: a miss. Only what could have been stored
// is read back: a regular file below the cache folder, reached through no
// link, within the download limit.
std::optional<fw::Bytes> read_cached_image(const fs::path& folder, const std::string& name) {
  auto file = rt::open_checked(folder, name, {kImageDownloadLimit});
  if (!file) return std::nullopt;
  fw::Bytes data;
  if (!rt::read_all(file->fd.get(), data, kImageDownloadLimit, file->size)) return std::nullopt;
  return data;
}

}  // namespace

rt::Task<void> media_cache_get(fw::CommandCall& call) {
  auto state = gateway::api::api_origins_of(call.app());
  if (!state) co_return call.reject_text(fw::kApiOriginsBusy);
  auto policy = gateway::api::effective_media_hosts(*state);
  if (!policy) co_return call.reject_text(policy.error());
  const std::string url = call.text("url");
  auto parsed = gateway::download::check_url_policy(*policy, url);
  if (!parsed) co_return call.reject_text(parsed.error().code_message());
  auto base = call.app().app_cache_dir();
  if (!base) co_return call.reject_text("io: no cache directory");
  const fs::path folder = *base / kImageCacheFolder;
  const std::string name = image_cache_file_name(image_cache_key(*parsed));
  const fs::path file = folder / name;

  if (auto cached = co_await rt::blocking([&] { return read_cached_image(folder, name); });
      cached && !cached->empty()) {
    co_return call.resolve_bytes(std::move(*cached));
  }

  auto response = co_await gateway::download::get_checked(http::policy_http_client(), *policy, url, kImageDownloadLimit,
                                                          is_image_content_type);
  if (!response) co_return call.reject_text(response.error().code_message());
  auto body = co_await gateway::download::read_body_limited(std::move(*response), kImageDownloadLimit);
  if (!body) co_return call.reject_text(body.error().code_message());

  // A failed store still answers the bytes and counts nothing.
  if (co_await rt::blocking([&] { return write_file_creating_dirs(file, *body); }) && count_image_store()) {
    rt::Runtime::instance().spawn_blocking([folder] { trim_media_cache_dir(folder); });
  }
  call.resolve_bytes(std::move(*body));
}

}  // namespace nuvra::native_media
