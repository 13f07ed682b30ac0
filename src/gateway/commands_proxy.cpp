// The API proxy commands: argument reading, the request, the stream's
// registration under its id, and the answer in each command's failure form.
#include "framework/app.h"
#include "gateway/api/api_method.h"
#include "gateway/api/api_request.h"
#include "gateway/api/api_request_send.h"
#include "gateway/api/stream_cancels.h"
#include "gateway/api/stream_runs.h"
#include "gateway/commands.h"

namespace nuvra::gateway {

namespace {

// The request of an event or text stream: method (default given), origins,
// bearer, caller headers, accept, JSON body. Failures are CommandErrors.
Expected<ApiRequest, fw::CommandError> stream_request(fw::CommandCall& call, const char* default_method,
                                                      bool event_stream) {
  auto method = parse_http_method(call.opt_text("method").value_or(default_method));
  if (!method) return make_unexpected(fw::CommandError::make("invalid_argument", method.error()));
  auto origins = call.app().state().get<ApiOrigins>();
  if (!origins) return make_unexpected(fw::CommandError::make("host_not_allowed", fw::kApiOriginsBusy));
  auto req = prepare_api_request(*origins, std::move(*method), call.text("url"), call.opt_text("bearer").value_or(""));
  if (!req) return make_unexpected(fw::CommandError::make("host_not_allowed", req.error()));
  filter_proxy_request_headers(*req, call.opt_fields("headers"));
  if (event_stream) accept_event_stream(*req);
  if (call.has("body")) set_json_body(*req, call.json("body"));
  return std::move(*req);
}

// Every state of this table is managed before the first call; a missing one
// is answered like a poisoned lock.
std::shared_ptr<StreamCancels> stream_cancels(fw::CommandCall& call) {
  auto c = call.app().state().get<StreamCancels>();
  return c ? c : std::make_shared<StreamCancels>();
}

template <class Run>
void run_stream(fw::CommandCall& call, Expected<ApiRequest, fw::CommandError> req, std::string id, Run run) {
  if (!req) return call.reject(req.error());
  auto outcome = [&] {
    // Unregistered before the page hears the answer: a stream it starts next
    // under the same id must not lose its registration to this one.
    const auto cancels = stream_cancels(call);  // a stand-in must outlive the registration
    StreamRegistration reg(*cancels, std::move(id));
    return run(std::move(*req), call.channel("onEvent"), reg.token());
  }();
  if (!outcome) return call.reject(outcome.error());
  call.resolve(std::move(*outcome));
}

}  // namespace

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
  auto answer = send_api_request_raw(std::move(*req));
  if (!answer) return call.reject_text(answer.error());
  // Written once, from the body's bytes, when the budget has room for it;
  // the bytes go before the text is handed on.
  std::string text;
  std::shared_ptr<rt::ByteBudget::Lease> lease;
  {
    const ApiResponseText writer(answer->status, answer->body, answer->headers);
    lease = std::make_shared<rt::ByteBudget::Lease>(answer_text_budget().acquire(writer.size()));
    text = writer.write();
  }
  answer = RawApiResponse{};
  call.resolve_text(std::move(text), std::move(lease));
}

void api_stream(fw::CommandCall& call) {
  const std::string token = choose_token(call.opt_text("bearer"), call.opt_text("apiKey"));
  auto origins = call.app().state().get<ApiOrigins>();
  if (!origins) return call.reject_text(fw::kApiOriginsBusy);
  auto req = prepare_api_request(*origins, "POST", call.text("url"), token);
  if (!req) return call.reject_text(req.error());
  accept_event_stream(*req);
  set_json_body(*req, call.json("body"));  // null is sent as the text null

  std::optional<StreamRegistration> reg;
  auto cancels = stream_cancels(call);
  if (auto id = call.opt_text("streamId")) reg.emplace(*cancels, std::move(*id));
  auto status = run_data_stream(std::move(*req), call.channel("onEvent"), reg ? &reg->token() : nullptr);
  reg.reset();  // before the answer, as for the other streams
  if (!status) return call.reject_text(status.error());
  call.resolve(*status);
}

void api_event_stream(fw::CommandCall& call) {
  auto req = stream_request(call, "GET", true);
  // The anonymous counter is read only once the request stands.
  std::string id;
  if (req) {
    auto given = call.opt_text("streamId");
    id = given ? std::move(*given) : next_anonymous_stream_id();
  }
  run_stream(call, std::move(req), std::move(id), run_event_stream);
}

void api_text_stream(fw::CommandCall& call) {
  run_stream(call, stream_request(call, "POST", false), call.text("streamId"), run_text_stream);
}

void cancel_api_stream(fw::CommandCall& call) {
  if (auto cancels = call.app().state().get<StreamCancels>()) cancel_stream(*cancels, call.text("streamId"));
  call.resolve(nullptr);
}

}  // namespace nuvra::gateway
