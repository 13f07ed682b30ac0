// Reading ApiOrigins from other code (a copy of the record, the media URL
// policy) and declaring its origins and media hosts once per run, with the
// health ping of every API origin this process has not pinged before.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway/api/state.h"
#include "gateway/download/url_policy.h"
#include "runtime/expected.h"
#include "runtime/task.h"

namespace nuvra::fw {
class App;
}

namespace nuvra::gateway::api {

// A copy of the whole record, or "API origins are busy".
Expected<ApiOriginsRecord, std::string> snapshot_api_origins(ApiOrigins& state);

// The policy of media URLs: the declared API origins; the built-in media host
// patterns, then the declared media hosts. Or "API origins are busy".
Expected<download::UrlPolicy, std::string> effective_media_hosts(ApiOrigins& state);

// The state managed by the application (null before it is registered).
std::shared_ptr<ApiOrigins> api_origins_of(fw::App& app);

// The ASCII origin of an "origins" entry, or the command's failure sentence
// ("invalid origin: {entry}", "origin not allowed: {origin}").
Expected<std::string, std::string> declared_origin(std::string_view entry);

// Lower-case DNS name of at least two labels, not all digits and dots.
bool is_valid_media_host(std::string_view host);

// The origin without trailing "/", then "/health/live".
std::string health_url(std::string_view origin);

// Validates and stores both lists under the set-once rules; answers the
// health URLs of the stored origins (no repeats), or the failure sentence.
// A bad media host leaves newly stored origins in place.
Expected<std::vector<std::string>, std::string> declare_api_origins(ApiOrigins& state,
                                                                    const std::vector<std::string>& origins,
                                                                    const std::vector<std::string>& media_hosts);

// Keeps the URLs this process has not pinged yet, marks them pinged, and
// starts one background task that GETs them one after another (4 s each,
// answers unused). Never waits for the network.
void ping_new_health_urls(std::vector<std::string> urls);

// The background task: one GET per URL through the API client.
rt::Task<void> ping_api_origins(std::vector<std::string> urls);

}  // namespace nuvra::gateway::api
