#include "gateway/api/api_response.h"

#include "framework/json_text.h"

namespace nuvra::gateway {

fw::Json serialize_response_status(std::uint16_t status) { return fw::Json(status); }

fw::Json serialize_response_headers(const HeaderMap& headers) {
  fw::Json j = fw::Json::object();
  for (const auto& [name, value] : headers) j[name] = value;
  return j;
}

std::string serialize_api_response(const ApiResponse& r) {
  return "{\"status\":" + fw::sorted_json_text(serialize_response_status(r.status)) +
         ",\"body\":" + fw::sorted_json_text(fw::Json(r.body)) +
         ",\"headers\":" + fw::sorted_json_text(serialize_response_headers(r.headers)) + "}";
}

fw::Json api_response_json(const ApiResponse& r) {
  fw::Json j = fw::Json::object();
  j["status"] = serialize_response_status(r.status);
  j["body"] = r.body;
  j["headers"] = serialize_response_headers(r.headers);
  return j;
}

}  // namespace nuvra::gateway
