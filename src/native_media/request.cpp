#include "native_media/request.h"

#include "framework/app.h"
#include "gateway/api/api_origins.h"
#include "gateway/download/url_policy.h"
#include "native_media/entries.h"
#include "native_media/scheduler.h"
#include "native_media/service.h"

namespace nuvra::native_media {

Expected<url::Url, fw::CommandError> check_media_url(fw::App& app, std::string_view text) {
  auto origins = gateway::api::api_origins_of(app);
  if (!origins) return make_unexpected(fw::CommandError::make("io", fw::kApiOriginsBusy));
  auto policy = gateway::api::effective_media_hosts(*origins);
  if (!policy) return make_unexpected(fw::CommandError::make("io", policy.error()));
  return gateway::download::check_url_policy(*policy, text);
}

MediaEntry request_media(const std::shared_ptr<MediaService>& service, const url::Url& parsed,
                         const std::string& url_text, bool proxy) {
  const std::string key = media_cache_key(parsed);
  const std::string source = normalise_media_url(parsed);
  const bool proxies = read_native_media_settings(*service).proxiesEnabled;

  // A key not in the table yet is marked as being rebuilt under the same
  // lock, so eviction or clearing cannot delete its files between the disk
  // reads and the insert: the entry would say ready for files that are gone.
  bool known = false;
  {
    auto entries = service->entries.lock();
    if (!entries) return load_cached_analysis(*service, key, source);
    known = (*entries)->count(key) != 0;
    if (!known) ++service->rebuilding[key];
  }
  auto unmark = [&] {
    auto it = service->rebuilding.find(key);
    if (it != service->rebuilding.end() && --it->second == 0) service->rebuilding.erase(it);
  };
  // The disk reads and touches of a new item happen outside the lock; a
  // request that inserted the same key meanwhile wins and this copy is dropped.
  std::optional<MediaEntry> rebuilt;
  if (!known) {
    try {
      rebuilt = load_cached_analysis(*service, key, source);
      if (service->after_rebuild) service->after_rebuild(key);
    } catch (...) {
      if (auto entries = service->entries.lock()) unmark();
      throw;
    }
  }

  MediaEntry copy;
  bool start = false;
  {
    auto entries = service->entries.lock();
    if (!entries) return rebuilt ? *rebuilt : load_cached_analysis(*service, key, source);
    if (!known) unmark();
    auto it = (*entries)->find(key);
    if (it == (*entries)->end()) {
      MediaEntry fresh = std::move(*rebuilt);
      fresh.url = url_text;
      it = (*entries)->emplace(key, std::move(fresh)).first;
    }
    MediaEntry& e = it->second;
    e.url = url_text;
    e.proxy_wanted = e.proxy_wanted || proxy;
    const bool analysis = analysis_due(e);
    const bool proxy_step = proxy_due(e, proxies);
    if (analysis || proxy_step) {
      if (!e.scheduled) {
        e.scheduled = true;
        e.cancel = fresh_cancel_flag();
        if (analysis) e.analysis = MediaWorkState::queued();
        if (proxy_step) e.proxy = MediaWorkState::queued();
        start = true;
      } else if (e.cancel->load()) {
        // The running task is stopping for a cancel that came before this
        // request: a fresh flag lets it take this request up when it ends.
        e.cancel = fresh_cancel_flag();
      }
    }
    copy = e;
  }
  if (start) {
    emit_native_media_update(*service, copy);
    schedule_media_job(service, key);
  }
  return copy;
}

}  // namespace nuvra::native_media
