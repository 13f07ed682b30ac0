/*
 * Keeps the declared API origins and media hosts, and derives from them the media URL policy and
 * the health URLs. declare_api_origins validates both lists and stores each once under the
 * record's lock; readers take a copy under the same lock and work on it afterwards. The health
 * URLs it returns can go to ping_new_health_urls, which filters them against a process-wide list
 * and leaves the requests to a background task.
 */
#include "gateway/api/api_origins.h"

#include <algorithm>
#include <chrono>

#include "base/http/http_client.h"
#include "framework/app.h"
#include "framework/command_error.h"
#include "framework/compiled.h"
#include "runtime/runtime.h"
#include "runtime/text.h"

namespace nuvra::gateway::api {

namespace {

using namespace std::chrono_literals;

constexpr auto kPingTimeout = 4000ms;

// Every health URL handed to a ping in this process.
rt::Guarded<std::vector<std::string>>& pinged_health_urls() {
  // Never deleted, so the list stays valid even while static objects are being destroyed at exit.
  static auto* list = new rt::Guarded<std::vector<std::string>>();
  return *list;
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

bool valid_label(std::string_view label) {
  // The empty test must come first, since front() and back() need at least one character.
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

Expected<ApiOriginsRecord, std::string> snapshot_api_origins(ApiOrigins& state) {
  auto locked = state.record.lock();
  if (!locked) return make_unexpected(std::string(fw::kApiOriginsBusy));
  // The copy is complete before the lock is released on return.
  return **locked;
}

Expected<download::UrlPolicy, std::string> effective_media_hosts(ApiOrigins& state) {
  auto snap = snapshot_api_origins(state);
  if (!snap) return make_unexpected(snap.error());
  std::vector<std::string> patterns = fw::compiled_config().builtin_media_host_patterns;
  patterns.insert(patterns.end(), snap->media_hosts.begin(), snap->media_hosts.end());
  // Only the snapshot's own origins are moved out; the shared record keeps its list.
  return download::new_url_policy(std::move(snap->origins), std::move(patterns), snap->allow_loopback);
}

std::shared_ptr<ApiOrigins> api_origins_of(fw::App& app) { return app.state().get<ApiOrigins>(); }

Expected<std::string, std::string> declared_origin(std::string_view entry) {
  auto parsed = url::parse(entry);
  if (!parsed) return make_unexpected("invalid origin: " + rt::text_prefix(entry));
  std::string origin = parsed->origin();
  if (parsed->scheme != "https" || !parsed->username.empty() || !parsed->password.empty()) {
    return make_unexpected("origin not allowed: " + rt::text_prefix(origin));
  }
  return origin;
}

bool is_valid_media_host(std::string_view host) {
  if (host.size() > 253) return false;
  std::size_t labels = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Also refuses leading, doubled and trailing dots, as each leaves an empty label:
    // "example.com." ends with one.
    if (!valid_label(label)) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels < 2) return false;
  return std::any_of(host.begin(), host.end(), [](char c) { return !(c >= '0' && c <= '9') && c != '.'; });
}

std::string health_url(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return std::string(origin) + "/health/live";
}

Expected<std::vector<std::string>, std::string> declare_api_origins(ApiOrigins& state,
                                                                    const std::vector<std::string>& origins,
                                                                    const std::vector<std::string>& media_hosts) {
  // Held until return, so testing a flag and storing its list are one step for concurrent callers.
  auto locked = state.record.lock();
  if (!locked) return make_unexpected(std::string(fw::kApiOriginsBusy));
  ApiOriginsRecord& rec = **locked;

  std::vector<std::string> new_origins;
  for (const auto& entry : origins) {
    auto origin = declared_origin(entry);
    if (!origin) return make_unexpected(origin.error());
    if (!contains(new_origins, *origin)) new_origins.push_back(std::move(*origin));
  }
  // The flag, not an empty list, tells whether origins were set, so declaring none is final too. A
  // later call must give the same origins in the same order.
  if (!rec.origins_configured) {
    rec.origins = std::move(new_origins);
    rec.origins_configured = true;
  } else if (rec.origins != new_origins) {
    return make_unexpected(std::string("API origins are already configured"));
  }

  // After a failure here the caller can repeat the call with corrected hosts: the same origins
  // pass the comparison above.
  std::vector<std::string> new_hosts;
  for (const auto& host : media_hosts) {
    if (!is_valid_media_host(host)) return make_unexpected("media host not allowed: " + rt::text_prefix(host));
    if (!contains(new_hosts, host)) new_hosts.push_back(host);
  }
  if (!rec.media_hosts_configured) {
    rec.media_hosts = std::move(new_hosts);
    rec.media_hosts_configured = true;
  } else if (rec.media_hosts != new_hosts) {
    return make_unexpected(std::string("media hosts are already configured"));
  }

  std::vector<std::string> urls;
  // Read from the record, because new_origins has been moved from on the first call.
  for (const auto& origin : rec.origins) {
    std::string u = health_url(origin);
    if (!contains(urls, u)) urls.push_back(std::move(u));
  }
  return urls;
}

void ping_new_health_urls(std::vector<std::string> urls) {
  {
    auto locked = pinged_health_urls().lock();
    if (!locked) return;  // a failed holder only stops further pings
    std::vector<std::string>& seen = **locked;
    // Filtering and marking share one lock, so two simultaneous calls cannot both keep a URL.
    // Marking comes before the request, so a ping that fails is not tried again.
    urls.erase(std::remove_if(urls.begin(), urls.end(), [&](const std::string& u) { return contains(seen, u); }),
               urls.end());
    seen.insert(seen.end(), urls.begin(), urls.end());
  }
  if (urls.empty()) return;
  rt::spawn(ping_api_origins(std::move(urls)));
}

// The list is taken by value so that the coroutine owns it; the caller that spawned it returns
// without waiting.
rt::Task<void> ping_api_origins(std::vector<std::string> urls) {
  for (const auto& text : urls) {
    auto parsed = url::parse(text);
    // A text that does not parse is skipped, and the remaining URLs still get their ping.
    if (!parsed) continue;
    http::Request req;
    req.url = std::move(*parsed);
    req.timeout = kPingTimeout;
    // The outcome is only waited for: status, headers, body and errors alike are dropped.
    auto response = co_await http::shared_http_client().send(std::move(req));
    (void)response;
  }
}

}  // namespace nuvra::gateway::api
