// The API proxy commands: argument reading, the request, the stream's
// registration under its id, and the answer in each command's failure form.
#include "framework/app.h"
#include "gateway/api/api_method.h"
#include "gateway/api/api_request.h"
#include "gateway/api/api_request_send.h"
#include "gateway/api/stream_cancels.h"
#include "gateway/api/stream_runs.h"
#include "gateway/commands.h"
#include "runtime/runtime.h"

namespace nuvra::gateway {

namespace {

// The request of an event or text stream: method (default given), origins,
// bearer, caller headers, accept, JSON body. Failures are CommandErrors.
Expected<api::ApiRequest, fw::CommandError> stream_request(fw::CommandCall& call, const char* default_method,
                                                           bool event_stream) {
  auto method = api::parse_http_method(call.opt_text("method").value_or(default_method));
  if (!method) return make_unexpected(fw::CommandError::make("invalid_argument", method.error()));
  auto origins = call.app().state().get<api::ApiOrigins>();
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
std::shared_ptr<api::StreamCancels> stream_cancels(fw::CommandCall& call) {
  auto c = call.app().state().get<api::StreamCancels>();
  return c ? c : std::make_shared<api::StreamCancels>();
}

// Unregistered before the page hears the answer: a stream it starts next
// under the same id must not lose its registration to this one. A page that
// goes away (a reload, another document) cancels the stream as its id would.
template <class Run>
rt::Task<void> run_stream(fw::CommandCall& call, Expected<api::ApiRequest, fw::CommandError> req, std::string id,
                          Run run) {
  if (!req) co_return call.reject(req.error());
  const auto cancels = stream_cancels(call);  // a stand-in must outlive the registration
  std::optional<api::StreamRegistration> reg(std::in_place, *cancels, std::move(id));
  const fw::Channel& channel = call.channel("onEvent");
  auto page_gone = channel.on_closed([token = reg->token()] { token.cancel(); });
  auto outcome = co_await run(std::move(*req), channel, reg->token());
  page_gone.reset();
  reg.reset();
  if (!outcome) co_return call.reject(outcome.error());
  call.resolve(std::move(*outcome));
}

}  // namespace

rt::Task<void> api_request(fw::CommandCall& call) {
  auto method = api::parse_http_method(call.text("method"));
  if (!method) co_return call.reject_text(method.error());
  const std::string token = api::choose_token(call.opt_text("bearer"), call.opt_text("apiKey"));
  auto origins = call.app().state().get<api::ApiOrigins>();
  if (!origins) co_return call.reject_text(fw::kApiOriginsBusy);
  auto req = prepare_api_request(*origins, std::move(*method), call.text("url"), token);
  if (!req) co_return call.reject_text(req.error());
  filter_proxy_request_headers(*req, call.opt_fields("headers"));
  if (call.has("body")) set_json_body(*req, call.json("body"));
  auto answer = co_await send_api_request_text(std::move(*req), &rt::Runtime::instance().ending());
  if (!answer) co_return call.reject_text(answer.error());
  auto lease = std::make_shared<rt::ByteBudget::Lease>(std::move(answer->lease));
  call.resolve_text(std::move(answer->text), std::move(lease));
}

rt::Task<void> api_stream(fw::CommandCall& call) {
  const std::string token = api::choose_token(call.opt_text("bearer"), call.opt_text("apiKey"));
  auto origins = call.app().state().get<api::ApiOrigins>();
  if (!origins) co_return call.reject_text(fw::kApiOriginsBusy);
  auto req = prepare_api_request(*origins, "POST", call.text("url"), token);
  if (!req) co_return call.reject_text(req.error());
  accept_event_stream(*req);
  set_json_body(*req, call.json("body"));  // null is sent as the text null

  // Without an id only the page's end can cancel it.
  std::optional<api::StreamRegistration> reg;
  rt::CancelToken anonymous;
  auto cancels = stream_cancels(call);
  if (auto id = call.opt_text("streamId")) reg.emplace(*cancels, std::move(*id));
  const rt::CancelToken& cancel = reg ? reg->token() : anonymous;
  const fw::Channel& channel = call.channel("onEvent");
  auto page_gone = channel.on_closed([cancel] { cancel.cancel(); });
  auto status = co_await run_data_stream(std::move(*req), channel, &cancel);
  page_gone.reset();
  reg.reset();  // before the answer, as for the other streams
  if (!status) co_return call.reject_text(status.error());
  call.resolve(*status);
}

rt::Task<void> api_event_stream(fw::CommandCall& call) {
  auto req = stream_request(call, "GET", true);
  // The anonymous counter is read only once the request stands.
  std::string id;
  if (req) {
    auto given = call.opt_text("streamId");
    id = given ? std::move(*given) : api::next_anonymous_stream_id();
  }
  co_await run_stream(call, std::move(req), std::move(id), api::run_event_stream);
}

rt::Task<void> api_text_stream(fw::CommandCall& call) {
  co_await run_stream(call, stream_request(call, "POST", false), call.text("streamId"), api::run_text_stream);
}

void cancel_api_stream(fw::CommandCall& call) {
  if (auto cancels = call.app().state().get<api::StreamCancels>()) cancel_stream(*cancels, call.text("streamId"));
  call.resolve(nullptr);
}

}  // namespace nuvra::gateway
