// ApiResponse, the answer of a proxied API request as the page sees it, and
// the writers of its JSON form {"status","body","headers"}.
#pragma once

#include <cstdint>
#include <string>

#include "framework/json.h"
#include "gateway/api/api_headers.h"

namespace nuvra::gateway {

struct ApiResponse {
  std::uint16_t status = 0;
  std::string body;
  HeaderMap headers;  // the kept response headers only

  bool operator==(const ApiResponse&) const = default;
};

// Compact JSON text with the members in the order status, body, headers.
std::string serialize_api_response(const ApiResponse& r);
// The parts the stream results share: a JSON number and a JSON object.
fw::Json serialize_response_status(std::uint16_t status);
fw::Json serialize_response_headers(const HeaderMap& headers);

// The value a command resolves with: "status", "body", "headers" in that order.
fw::Json api_response_json(const ApiResponse& r);

}  // namespace nuvra::gateway
