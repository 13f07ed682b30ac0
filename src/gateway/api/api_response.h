// ApiResponse, the answer of a proxied API request as the page sees it, and
// the writers of its JSON form {"status","body","headers"}: as a value, or as
// text written once from the body's bytes as they came.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/json.h"
#include "gateway/api/api_headers.h"
#include "runtime/byte_budget.h"

namespace nuvra::gateway::api {

struct ApiResponse {
  std::uint16_t status = 0;
  std::string body;
  HeaderMap headers;  // the kept response headers only

  bool operator==(const ApiResponse&) const = default;
};

// The answer as it came: the body's bytes not yet decoded.
struct RawApiResponse {
  std::uint16_t status = 0;
  std::string body;
  HeaderMap headers;
};

// Compact JSON text with the members in the order status, body, headers.
std::string serialize_api_response(const ApiResponse& r);
// The same text with the body's bytes written straight into it as lossy
// UTF-8 (as rt::utf8_lossy decodes them), in one buffer of its exact size,
// which is known before anything is written. Refers to the body it is given.
class ApiResponseText {
 public:
  ApiResponseText(std::uint16_t status, std::string_view body, const HeaderMap& headers);
  std::size_t size() const { return head_.size() + body_size_ + tail_.size(); }
  std::string write() const;

 private:
  std::string head_, tail_;
  std::string_view body_;
  std::size_t body_size_;
};

// What answer text may be in flight at once, built and not yet taken by the
// platform: a budget that larger answers wait for (one larger than all of it
// waits for all of it).
inline constexpr std::size_t kAnswerTextBudget = 256u * 1024 * 1024;
rt::ByteBudget& answer_text_budget();

// The parts the stream results share: a JSON number and a JSON object.
fw::Json serialize_response_status(std::uint16_t status);
fw::Json serialize_response_headers(const HeaderMap& headers);

// The value a command resolves with: "status", "body", "headers" in that order.
fw::Json api_response_json(const ApiResponse& r);

}  // namespace nuvra::gateway::api
