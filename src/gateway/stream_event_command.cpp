// api_event_stream: an API request whose event-stream answer is parsed here
// and delivered event by event on the page's channel; any other answer
// resolves with its body (at most 1 MiB) instead.
#include "framework/app.h"
#include "gateway/api_method.h"
#include "gateway/api_request.h"
#include "gateway/api_response.h"
#include "gateway/guarded_download.h"
#include "gateway/commands.h"
#include "gateway/event_stream.h"
#include "gateway/stream_cancels.h"
#include "gateway/text.h"

namespace nuvra::gateway {

namespace {

// Bounds only an answer that is not an event stream; a streamed one has no total limit in this
// function.
constexpr std::uint64_t kMaxPlainBody = 1u << 20;

// The "body" key is present only for a plain answer. Status 0 with empty headers, as the caller
// passes them, marks a cancel that came before any response.
fw::Json stream_result(std::uint16_t status, const HeaderMap& headers, bool cancelled,
                       const std::optional<std::string>& body = std::nullopt) {
  fw::Json j = fw::Json::object();
  j["status"] = serialize_response_status(status);
  j["headers"] = serialize_response_headers(headers);
  if (body) j["body"] = *body;
  j["cancelled"] = cancelled;
  return j;
}

bool is_cancellation(const http::RequestError& e) { return e.kind == http::ErrorKind::Cancelled; }

// Takes the event apart by moving its strings out. An event without an id still gets the "id" key,
// set to null, so the message shape stays the same.
fw::Json event_message(StreamEvent&& e) {
  fw::Json j = fw::Json::object();
  j["event"] = std::move(e.type);
  j["data"] = std::move(e.data);
  j["id"] = e.id ? fw::Json(std::move(*e.id)) : fw::Json(nullptr);
  return j;
}

}  // namespace

// A 2xx answer whose first content-type value, without leading blanks,
// begins with "text/event-stream" (case-sensitive) and is visible ASCII.
bool is_event_stream_answer(std::uint16_t status, const http::HeaderList& headers) {
  if (status < 200 || status > 299) return false;
  const std::string* ct = http::find_header(headers, "content-type");
  if (!ct) return false;
  // One control or non-ASCII byte anywhere in the value, tab excepted, rules the stream out, even
  // behind a matching prefix.
  for (char c : *ct) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  std::string_view v = *ct;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  // The literal has 17 characters and only that prefix is compared, so "text/event-stream;
  // charset=utf-8" passes. A shorter value just compares unequal.
  return v.substr(0, 17) == "text/event-stream";
}

void api_event_stream(fw::CommandCall& call) {
  auto method = parse_http_method(call.opt_text("method").value_or("GET"));
  if (!method) return call.reject(fw::CommandError::make("invalid_argument", method.error()));
  auto origins = call.app().state().get<ApiOrigins>();
  auto cancels = call.app().state().get<StreamCancels>();
  if (!origins || !cancels) return call.reject(fw::CommandError::make("host_not_allowed", fw::kApiOriginsBusy));
  auto req = prepare_api_request(*origins, std::move(*method), call.text("url"), call.opt_text("bearer").value_or(""));
  if (!req) return call.reject(fw::CommandError::make("host_not_allowed", req.error()));
  filter_proxy_request_headers(*req, call.opt_fields("headers"));
  accept_event_stream(*req);
  if (call.has("body")) set_json_body(*req, call.json("body"));
  const fw::Channel& channel = call.channel("onEvent");

  auto id = call.opt_text("streamId");
  // Every call is registered, with a generated id when the page names none. The registration is a
  // local, so it lasts through the body reads until the call returns.
  StreamRegistration reg(*cancels, id ? std::move(*id) : next_anonymous_stream_id());
  // Must be set before the request is moved into send below.
  req->request.cancel = reg.token();

  auto response = req->client->send(std::move(req->request));
  if (!response) {
    if (is_cancellation(response.error())) return call.resolve(stream_result(0, {}, true));
    return call.reject(classify_request_error(response.error()));
  }
  const std::uint16_t status = response->status();
  // Collected before the response can be moved into read_body_limited; the results of both
  // branches need these headers.
  const HeaderMap kept = collect_response_headers(response->headers());

  if (!is_event_stream_answer(status, response->headers())) {
    // Raced against the cancel like the stream: a silent server must not
    // hold the call open.
    auto body = read_body_limited(std::move(*response), kMaxPlainBody);
    if (!body) {
      // The token is asked here, not the error, so a read that fails for another reason after a
      // cancel also resolves as cancelled.
      if (reg.token().is_cancelled()) return call.resolve(stream_result(status, kept, true));
      return call.reject(body.error());
    }
    const std::string text(body->begin(), body->end());
    return call.resolve(stream_result(status, kept, false, utf8_lossy(text)));
  }

  EventStreamParser parser;
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) {
      if (is_cancellation(chunk.error())) return call.resolve(stream_result(status, kept, true));
      return call.reject(classify_request_error(chunk.error()));
    }
    // A chunk has three outcomes: an error, an empty optional for the end of the body, or bytes.
    // At the end nothing more is sent, so events the parser has not returned by then are not
    // delivered.
    if (!*chunk) return call.resolve(stream_result(status, kept, false));
    auto events = parser.feed(**chunk);
    if (!events) return call.reject(fw::CommandError::make("too_large", "event stream line too long"));
    for (auto& e : *events) {
      // A channel that refuses a message counts as a cancel: the rest of the batch is dropped and
      // no more of the body is read.
      if (!channel.send(event_message(std::move(e)))) return call.resolve(stream_result(status, kept, true));
    }
  }
}

}  // namespace nuvra::gateway
