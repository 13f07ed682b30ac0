/*
 * Sends a stream's request under its cancel token and shapes what the stream resolves with.
 * send_stream_request hands on the answer's head with the body unread; later outcomes go through
 * stream_result, or through stream_failure, which turns a cancel into a result and other errors
 * into command errors.
 */
#include "gateway/api/stream_result.h"

#include "gateway/api/api_response.h"
#include "gateway/download/guarded_download.h"

namespace nuvra::gateway::api {

rt::Task<Expected<StreamAnswer, http::RequestError>> send_stream_request(ApiRequest req,
                                                                         const rt::CancelToken& cancel) {
  req.request.cancel = cancel;
  auto response = co_await req.client->send(std::move(req.request));
  if (!response) co_return make_unexpected(std::move(response.error()));
  const std::uint16_t status = response->status();
  // Collected before the response is moved into the answer on the next line.
  HeaderMap kept = collect_response_headers(response->headers());
  co_return StreamAnswer{std::move(*response), status, std::move(kept)};
}

fw::Json stream_result(std::uint16_t status, const HeaderMap& headers, bool cancelled,
                       const std::optional<std::string>& body) {
  fw::Json j = fw::Json::object();
  j["status"] = serialize_response_status(status);
  j["headers"] = serialize_response_headers(headers);
  // No body leaves the key out, while an empty string still gives "body": "".
  if (body) j["body"] = *body;
  j["cancelled"] = cancelled;
  return j;
}

StreamOutcome stream_failure(const http::RequestError& error, std::uint16_t status, const HeaderMap& headers) {
  if (error.cancelled()) return stream_result(status, headers, true);
  return make_unexpected(download::classify_request_error(error));
}

}  // namespace nuvra::gateway::api
