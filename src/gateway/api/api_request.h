// The request builder of every API call that carries a caller's credential:
// the URL must lie on a declared API origin, the client-context headers and
// the authorization header are added, then (for the proxy commands) the
// caller's allowed headers, the event-stream accept header and a JSON body.
// The result is an http::Request not yet sent, with the client to send it on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/http/http_client.h"
#include "framework/command_args.h"
#include "framework/json.h"
#include "gateway/api/state.h"
#include "runtime/expected.h"
#include "runtime/headers.h"

namespace nuvra::gateway::api {

struct ApiRequest {
  http::HttpClient* client = nullptr;
  http::Request request;

  // Removes every header of that name (ASCII letter case ignored), then adds it.
  void set_header(std::string name, std::string value);
  void add_header(std::string name, std::string value);
  const std::string* header(std::string_view name) const { return rt::find_header(request.headers, name); }
};

inline constexpr const char* kHostNotAllowed = "host not allowed";

// The origin test, the client-context headers and, for a token that is not
// blank after trimming, "Authorization: Bearer <token as given>". Error:
// "host not allowed". Takes no lock: pass the record as read under the lock,
// or a snapshot.
Expected<ApiRequest, std::string> build_api_request(http::HttpClient& client, const ApiOriginsRecord& origins,
                                                    std::string method, std::string_view url, std::string_view token);

// build_api_request on the shared API client, under the ApiOrigins lock.
// Errors: "API origins are busy", "host not allowed".
Expected<ApiRequest, std::string> prepare_api_request(ApiOrigins& origins, std::string method, std::string_view url,
                                                      std::string_view token);

// Merges the allowed caller headers (each replaces the request's headers of
// its name) and writes the one standard-error line naming the dropped ones.
void filter_proxy_request_headers(ApiRequest& req, const std::optional<fw::Fields>& caller);

// Adds "accept: text/event-stream".
void accept_event_stream(ApiRequest& req);

// Compact JSON, object members in ascending byte order, "content-type:
// application/json". A HEAD request carries no body and is left unchanged.
void set_json_body(ApiRequest& req, const fw::Json& body);

// The credential of api_request and api_stream: `bearer` when present (even
// blank), else `apiKey`, else none (empty).
std::string choose_token(const std::optional<std::string>& bearer, const std::optional<std::string>& api_key);

}  // namespace nuvra::gateway::api
