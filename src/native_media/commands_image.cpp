// native_media_image: a display copy of a remote image, answered from the
// cache when one is stored, made on the blocking pool otherwise.
#include "base/http/http_client.h"
#include "framework/app.h"
#include "gateway/api/api_origins.h"
#include "gateway/download/guarded_download.h"
#include "native_media/commands.h"
#include "native_media/display_copy.h"
#include "native_media/eviction.h"
#include "native_media/service.h"
#include "runtime/runtime.h"

namespace nuvra::native_media {

namespace fs = std::filesystem;

namespace {

// The media URL policy of this moment; io with the snapshot's text when
// ApiOrigins cannot be read.
Expected<gateway::download::UrlPolicy, fw::CommandError> media_policy(fw::App& app) {
  auto state = gateway::api::api_origins_of(app);
  if (!state) return make_unexpected(fw::CommandError::make("io", fw::kApiOriginsBusy));
  auto policy = gateway::api::effective_media_hosts(*state);
  if (!policy) return make_unexpected(fw::CommandError::make("io", policy.error()));
  return std::move(*policy);
}

// A stored copy for this key and edge: the JPEG first, then the PNG. Only a
// regular file below the cache root counts, and its size is read from the
// file that was checked.
std::optional<DisplayImage> stored_copy(const fs::path& root, const std::string& key, std::uint32_t edge) {
  for (const char* ext : {"jpg", "png"}) {
    const fs::path file = display_copy_path(root, key, edge, ext);
    auto copy = open_cache_file(root, file);
    if (!copy) continue;
    touch_file(copy->fd);
    const PixelSize size = read_copy_size(copy->fd, ext);
    return DisplayImage{cache_path_to_key(root, file), size.width, size.height};
  }
  return std::nullopt;
}

fw::CommandError interrupted() { return fw::CommandError::make("io", "the display copy was interrupted"); }

}  // namespace

rt::Task<void> native_media_image(fw::CommandCall& call) {
  const std::string url = call.text("url");
  auto policy = media_policy(call.app());
  if (!policy) co_return call.reject(policy.error());
  auto parsed = gateway::download::check_url_policy(*policy, url);
  if (!parsed) co_return call.reject(parsed.error());
  const std::uint32_t edge = display_edge(call.opt_edge("maxEdge"));
  auto service = native_media_state(call.app());
  if (!service) co_return call.reject(service.error());
  const fs::path root = (*service)->root;
  const std::string key = media_cache_key(*parsed);

  if (auto hit = co_await rt::blocking([&] { return stored_copy(root, key, edge); })) {
    co_return call.resolve(serialize_display_image(*hit));
  }

  policy = media_policy(call.app());
  if (!policy) co_return call.reject(policy.error());
  auto response = co_await gateway::download::get_checked(http::policy_http_client(), *policy, url, kDisplaySourceLimit,
                                                          is_image_content_type);
  if (!response) co_return call.reject(response.error());
  auto body = co_await gateway::download::read_body_limited(std::move(*response), kDisplaySourceLimit);
  if (!body) co_return call.reject(body.error());

  std::optional<Expected<DisplayImage, fw::CommandError>> made;
  try {
    made = co_await rt::blocking([&] { return make_display_copy(*body, root, key, edge); });
  } catch (...) {
  }
  if (!made) co_return call.reject(interrupted());
  if (!*made) co_return call.reject(made->error());
  call.resolve(serialize_display_image(**made));
}

}  // namespace nuvra::native_media
