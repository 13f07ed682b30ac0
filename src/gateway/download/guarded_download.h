// The guarded download: the one road by which the program fetches a URL for
// the page. get_checked tests the URL against a UrlPolicy, sends a GET with
// the program's user agent through a client (every caller passes
// policy_http_client), and refuses failures, statuses outside 200..299,
// declared lengths above the caller's limit and content types the caller's
// predicate refuses; read_body_limited then reads the body counting bytes
// against the same limit. Also: the mapping of HTTP client failures to
// command errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http_client.h"
#include "framework/command_error.h"
#include "framework/json.h"
#include "gateway/download/url_policy.h"
#include "runtime/cancel.h"
#include "runtime/expected.h"
#include "runtime/task.h"

namespace nuvra::gateway::download {

inline constexpr const char* kUserAgent = "nuvra-desktop/0.1.12";

// The value of "content-type" when present and made of tab and bytes 32..126
// only; otherwise nothing.
using ContentTypeCheck = bool (*)(std::optional<std::string_view> content_type);

bool accept_any_content_type(std::optional<std::string_view> content_type);
// text/*, application/json, application/*+json (parameters ignored).
bool is_text_or_json_content_type(std::optional<std::string_view> content_type);

// What a predicate receives for this response.
std::optional<std::string_view> checked_content_type(const http::Response& response);

// too_large "larger than {limit} bytes".
fw::CommandError too_large_error(std::uint64_t limit);

// redirect_refused, timeout, network (and cancelled for a fired token).
fw::CommandError classify_request_error(const http::RequestError& error);

// Answers the response with its body unread. `cancel` ends the request and
// every later read of its body; `low_speed` ends it when it stalls. The
// client and the policy outlive the task.
rt::Task<Expected<http::Response, fw::CommandError>> get_checked(
    http::HttpClient& client, const UrlPolicy& policy, std::string url, std::uint64_t limit, ContentTypeCheck accept,
    std::optional<rt::CancelToken> cancel = std::nullopt, std::optional<http::LowSpeedLimit> low_speed = std::nullopt);

// Reads the whole body, at most `limit` bytes. Consumes the response.
rt::Task<Expected<fw::Bytes, fw::CommandError>> read_body_limited(http::Response response, std::uint64_t limit);

// get_checked, read_body_limited, then UTF-8 with U+FFFD for invalid sequences.
rt::Task<Expected<std::string, fw::CommandError>> fetch_text_checked(http::HttpClient& client, const UrlPolicy& policy,
                                                                     std::string url, std::uint64_t limit,
                                                                     ContentTypeCheck accept);

}  // namespace nuvra::gateway::download
