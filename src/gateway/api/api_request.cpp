/*
 * Assembles an API request without sending it. build_api_request tests the URL against the
 * declared origins, then adds the client-context headers and the credential; the other functions
 * work on the request it returns, adding caller headers, the accept header and a JSON body. They
 * share set_header, which replaces a name, and add_header, which only appends.
 */
#include "gateway/api/api_request.h"

#include <algorithm>

#include "framework/json_text.h"
#include "gateway/api/api_headers.h"
#include "gateway/download/url_policy.h"
#include "runtime/text.h"

namespace nuvra::gateway::api {

void ApiRequest::set_header(std::string name, std::string value) {
  // Must run before the push_back, which moves name away while this test still reads it.
  std::erase_if(request.headers, [&](const auto& h) { return rt::ascii_iequals(h.name, name); });
  request.headers.push_back({std::move(name), std::move(value)});
}

void ApiRequest::add_header(std::string name, std::string value) {
  request.headers.push_back({std::move(name), std::move(value)});
}

Expected<ApiRequest, std::string> build_api_request(http::HttpClient& client, const ApiOriginsRecord& origins,
                                                    std::string method, std::string_view url_text,
                                                    std::string_view token) {
  auto parsed = url::parse(url_text);
  // An unreadable URL and a foreign origin get the same answer; the parse test comes first because
  // *parsed needs a value.
  if (!parsed || !download::is_allowed_api_url(origins.origins, origins.allow_loopback, *parsed)) {
    return make_unexpected(std::string(kHostNotAllowed));
  }
  ApiRequest req;
  req.client = &client;
  req.request.method = std::move(method);
  req.request.url = std::move(*parsed);
  const ClientContext& ctx = origins.client_context;
  req.add_header("x-nuvra-client-surface", ctx.surface);
  req.add_header("x-nuvra-client-platform", ctx.platform);
  req.add_header("x-nuvra-client-version", ctx.version);
  if (!ctx.capabilities.empty()) {
    std::string joined;
    // A comma goes in front of later entries only: "a" and "b" give "a,b".
    for (const auto& c : ctx.capabilities) joined += (joined.empty() ? "" : ",") + c;
    req.add_header("x-nuvra-client-capabilities", std::move(joined));
  }
  if (ctx.ui) req.add_header("x-nuvra-client-ui", *ctx.ui);
  if (!rt::trim_unicode_whitespace(token).empty()) {
    // Written in place: a temporary copy of the token would be freed
    // without being overwritten. The request overwrites this one.
    std::string value;
    // 7 is the length of "Bearer ", so neither append has to reallocate and leave part of the
    // token in a freed buffer.
    value.reserve(7 + token.size());
    value.append("Bearer ").append(token);
    req.add_header("Authorization", std::move(value));
  }
  return req;
}

Expected<ApiRequest, std::string> prepare_api_request(ApiOrigins& origins, std::string method, std::string_view url,
                                                      std::string_view token) {
  // Held through the build, which reads the record by reference; nothing is sent meanwhile.
  auto g = origins.record.lock();
  if (!g) return make_unexpected(std::string(fw::kApiOriginsBusy));
  return build_api_request(http::shared_http_client(), **g, std::move(method), url, token);
}

void filter_proxy_request_headers(ApiRequest& req, const std::optional<fw::Fields>& caller) {
  if (!caller) return;
  auto verdict = sort_caller_headers(*caller);
  log_dropped_headers(verdict.dropped);
  // The accepted names exclude authorization, so a caller header cannot replace the credential set
  // by build_api_request.
  for (auto& [name, value] : verdict.accepted) req.set_header(name, std::move(value));
}

// Appending is enough, since a caller's own accept header is dropped by sort_caller_headers.
void accept_event_stream(ApiRequest& req) { req.add_header("accept", "text/event-stream"); }

void set_json_body(ApiRequest& req, const fw::Json& body) {
  // Compares exact case, so the method must already be upper-cased, as parse_http_method returns
  // it.
  if (req.request.method == "HEAD") return;
  req.request.body = fw::sorted_json_text(body);
  req.set_header("content-type", "application/json");
}

std::string choose_token(const std::optional<std::string>& bearer, const std::optional<std::string>& api_key) {
  // An empty bearer still wins over a filled api_key, and the request then goes out without an
  // Authorization header.
  if (bearer) return *bearer;
  if (api_key) return *api_key;
  return {};
}

}  // namespace nuvra::gateway::api
