// api_request and cancel_api_stream; the three stream commands live in
// stream_*_command.cpp.
#include "framework/app.h"
#include "gateway/api_method.h"
#include "gateway/api_request.h"
#include "gateway/api_request_send.h"
#include "gateway/commands.h"
#include "gateway/stream_cancels.h"

namespace nuvra::gateway {

void api_request(fw::CommandCall& call) {
  auto method = parse_http_method(call.text("method"));
  if (!method) return call.reject_text(method.error());
  const std::string token = choose_token(call.opt_text("bearer"), call.opt_text("apiKey"));
  auto origins = call.app().state().get<ApiOrigins>();
  if (!origins) return call.reject_text(fw::kApiOriginsBusy);
  auto req = prepare_api_request(*origins, std::move(*method), call.text("url"), token);
  if (!req) return call.reject_text(req.error());
  filter_proxy_request_headers(*req, call.opt_fields("headers"));
  if (call.has("body")) set_json_body(*req, call.json("body"));
  auto answer = send_api_request(std::move(*req));
  if (!answer) return call.reject_text(answer.error());
  call.resolve(api_response_json(*answer));
}

void cancel_api_stream(fw::CommandCall& call) {
  if (auto cancels = call.app().state().get<StreamCancels>()) cancel_stream(*cancels, call.text("streamId"));
  call.resolve(nullptr);
}

}  // namespace nuvra::gateway
