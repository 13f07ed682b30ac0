// Sending a built API request and reading its whole answer into an
// ApiResponse, with the HTTP client's failure texts the page sees from
// api_request and api_stream.
#pragma once

#include <cstdint>
#include <string>

#include "gateway/api/api_request.h"
#include "gateway/api/api_response.h"
#include "gateway/http/http_client.h"
#include "runtime/expected.h"

namespace nuvra::gateway {

// Bound on an answer body held in memory.
inline constexpr std::uint64_t kMaxApiResponseBody = 64u * 1024 * 1024;
inline constexpr const char* kResponseBodyTooLarge = "response body too large";

// A failure before the answer's head: "builder error" for a request the
// client refused to build (a header value with a control byte), else "error
// sending request for url (<url>)".
std::string send_failure_text(const http::RequestError& e, const url::Url& url);
// A failure while the body is read.
inline constexpr const char* kBodyFailureText = "error decoding response body";

// Sends the request and reads the whole answer: status, body as UTF-8 text
// (invalid sequences become U+FFFD) and the kept headers. Every status is a
// result. Errors are the texts above, or "response body too large".
Expected<ApiResponse, std::string> send_api_request(ApiRequest req);
// The same with the body's bytes as they came.
Expected<RawApiResponse, std::string> send_api_request_raw(ApiRequest req);

}  // namespace nuvra::gateway
