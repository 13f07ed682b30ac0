/*
 * Turns an API answer into JSON, either as a value or as finished text, from shared status and
 * header helpers.
 */
#include "gateway/api_response.h"

namespace nuvra::gateway {

Json serialize_response_status(std::uint16_t status) { return Json(status); }

Json serialize_response_headers(const HeaderMap& headers) {
  Json j = Json::object();
  for (const auto& [name, value] : headers) j[name] = value;
  return j;
}

// Writes one line without indentation. Invalid UTF-8 in a string is replaced instead of making
// dump throw.
std::string compact_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Joined by hand, which fixes the key order as status, body, headers.
std::string serialize_api_response(const ApiResponse& r) {
  return "{\"status\":" + compact_json(serialize_response_status(r.status)) + ",\"body\":" + compact_json(Json(r.body)) +
         ",\"headers\":" + compact_json(serialize_response_headers(r.headers)) + "}";
}

Json api_response_json(const ApiResponse& r) {
  Json j = Json::object();
  j["status"] = serialize_response_status(r.status);
  j["body"] = r.body;
  j["headers"] = serialize_response_headers(r.headers);
  return j;
}

}  // namespace nuvra::gateway
