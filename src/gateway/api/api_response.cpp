/*
 * Turns an API answer into JSON, as a value or as text. ApiResponseText prepares everything around
 * the body and measures the body when constructed, so write() fills a single buffer. Both forms
 * take status and headers from the same two helpers, which keeps them alike.
 */
#include "gateway/api/api_response.h"

#include "framework/json_text.h"

namespace nuvra::gateway::api {

fw::Json serialize_response_status(std::uint16_t status) { return fw::Json(status); }

fw::Json serialize_response_headers(const HeaderMap& headers) {
  fw::Json j = fw::Json::object();
  for (const auto& [name, value] : headers) j[name] = value;
  return j;
}

// The body must stay alive and unchanged until write(), since body_size_ is measured here and not
// again.
ApiResponseText::ApiResponseText(std::uint16_t status, std::string_view body, const HeaderMap& headers)
    : head_("{\"status\":" + fw::sorted_json_text(serialize_response_status(status)) + ",\"body\":"),
      tail_(",\"headers\":" + fw::sorted_json_text(serialize_response_headers(headers)) + "}"),
      body_(body),
      body_size_(fw::json_string_lossy_size(body)) {}

std::string ApiResponseText::write() const {
  std::string out;
  out.reserve(size());
  out += head_;
  // Adds the quotes too, as head_ ends right after the colon.
  fw::append_json_string_lossy(out, body_);
  out += tail_;
  return out;
}

std::string serialize_api_response(const ApiResponse& r) {
  return ApiResponseText(r.status, r.body, r.headers).write();
}

rt::ByteBudget& answer_text_budget() {
  static rt::ByteBudget* budget = new rt::ByteBudget(kAnswerTextBudget);  // never destroyed: tasks may outlive exit
  return *budget;
}

fw::Json api_response_json(const ApiResponse& r) {
  fw::Json j = fw::Json::object();
  j["status"] = serialize_response_status(r.status);
  j["body"] = r.body;
  j["headers"] = serialize_response_headers(r.headers);
  return j;
}

}  // namespace nuvra::gateway::api
