/*
 * Builds API requests whose URL must pass the declared-origin test before any header is added.
 * prepare_api_request locks the shared record and hands it to build_api_request, which checks the
 * URL, then adds the client context headers and the bearer token. The remaining functions work on
 * a finished request: they merge caller headers, ask for an event stream or attach a JSON body.
 * set_header replaces and add_header appends, so the order of these calls decides which value
 * stays.
 */
#include "gateway/api_request.h"

#include <algorithm>

#include "gateway/api_response.h"
#include "gateway/utf8_trim.h"

namespace nuvra::gateway {

namespace {

// The sizes are compared first because std::equal reads as many bytes from b as a holds. Only
// ASCII letters are folded, whatever the locale.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The origin test of the request builder: a URL that parses, http or https,
// without credentials, whose origin is declared (or, with loopback allowed,
// whose host is a loopback name).
bool origin_is_declared(const ApiOriginsRecord& origins, const url::Url& u) {
  if (u.scheme != "http" && u.scheme != "https") return false;
  if (!u.username.empty() || !u.password.empty()) return false;
  // The port is not looked at for loopback names, while the scheme and credential checks above
  // still apply to them.
  if (origins.allow_loopback && (u.host == "localhost" || u.host == "127.0.0.1" || u.host == "[::1]")) return true;
  const std::string origin = u.origin();
  return std::find(origins.origins.begin(), origins.origins.end(), origin) != origins.origins.end();
}

}  // namespace

void ApiRequest::set_header(std::string name, std::string value) {
  // Removes every header of that name, whatever its case, so one value remains. This must run
  // before name is moved from.
  std::erase_if(headers, [&](const fw::Header& h) { return same_name(h.name, name); });
  headers.push_back({std::move(name), std::move(value)});
}

void ApiRequest::add_header(std::string name, std::string value) { headers.push_back({std::move(name), std::move(value)}); }

Expected<ApiRequest, std::string> build_api_request(const ApiOriginsRecord& origins, std::string method,
                                                    std::string_view url_text, std::string_view token) {
  auto parsed = url::parse(url_text);
  // A URL that does not parse and one with an undeclared origin give the same error.
  if (!parsed || !origin_is_declared(origins, *parsed)) return make_unexpected(std::string(kHostNotAllowed));
  ApiRequest req{std::move(method), std::move(*parsed), {}, std::nullopt};
  const ClientContext& ctx = origins.client_context;
  req.add_header("x-nuvra-client-surface", ctx.surface);
  req.add_header("x-nuvra-client-platform", ctx.platform);
  req.add_header("x-nuvra-client-version", ctx.version);
  if (!ctx.capabilities.empty()) {
    std::string joined;
    // The comma goes before every entry but the first: "a" and "b" become "a,b".
    for (const auto& c : ctx.capabilities) joined += (joined.empty() ? "" : ",") + c;
    req.add_header("x-nuvra-client-capabilities", std::move(joined));
  }
  if (ctx.ui) req.add_header("x-nuvra-client-ui", *ctx.ui);
  // Trimming serves only the test: a blank token adds no header, and any other is sent as given.
  if (!trim_unicode_white_space(token).empty()) req.add_header("Authorization", "Bearer " + std::string(token));
  return req;
}

Expected<ApiRequest, std::string> prepare_api_request(ApiOrigins& origins, std::string method, std::string_view url,
                                                      std::string_view token) {
  // The guard lives until the build returns, so origins and client context are read from one state
  // of the record.
  auto g = origins.record.lock();
  if (!g) return make_unexpected(std::string(fw::kApiOriginsBusy));
  return build_api_request(**g, std::move(method), url, token);
}

void filter_proxy_request_headers(ApiRequest& req, const std::optional<fw::Fields>& caller) {
  if (!caller) return;
  auto verdict = sort_caller_headers(*caller);
  log_dropped_headers(verdict.dropped);
  // An accepted caller header replaces one the builder set under the same name.
  for (auto& [name, value] : verdict.accepted) req.set_header(name, std::move(value));
}

void accept_event_stream(ApiRequest& req) { req.add_header("accept", "text/event-stream"); }

void set_json_body(ApiRequest& req, const fw::Json& body) {
  req.body = compact_json(body);
  req.set_header("content-type", "application/json");
}

// Presence decides, not content: an empty bearer still wins over api_key.
std::string choose_token(const std::optional<std::string>& bearer, const std::optional<std::string>& api_key) {
  if (bearer) return *bearer;
  if (api_key) return *api_key;
  return {};
}

}  // namespace nuvra::gateway
