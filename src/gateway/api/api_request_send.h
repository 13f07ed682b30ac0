// Sending a built API request and reading its whole answer into an
// ApiResponse, with the HTTP client's failure texts the page sees from
// api_request and api_stream.
#pragma once

#include <cstdint>
#include <string>

#include "base/http/http_client.h"
#include "gateway/api/api_request.h"
#include "gateway/api/api_response.h"
#include "runtime/byte_budget.h"
#include "runtime/cancel.h"
#include "runtime/expected.h"
#include "runtime/task.h"

namespace nuvra::gateway::api {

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
rt::Task<Expected<ApiResponse, std::string>> send_api_request(ApiRequest req);

// api_request's answer, written as its JSON text ({"status","body",
// "headers"}) under the answer budget (answer_text_budget), and the lease it
// holds until the platform has taken the text.
struct ApiAnswerText {
  std::string text;
  rt::ByteBudget::Lease lease;
};
// The body is read only once the budget holds its share: its declared
// length and a text of three bytes for each (a body without a length takes
// its share as it comes), so many large answers at once cost about the
// budget. The share then becomes what the body and its text really take,
// and the body's part goes as soon as the text is written. A wait for the
// budget ends on `stop` (the program ending) with kBodyFailureText.
rt::Task<Expected<ApiAnswerText, std::string>> send_api_request_text(ApiRequest req, const rt::CancelToken* stop);

}  // namespace nuvra::gateway::api
