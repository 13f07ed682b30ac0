// api_text_stream: the answer of an API request streamed to the page as
// text: a head message (status, kept headers), chunk messages as the body
// arrives, and an end message once it is complete.
#include "framework/app.h"
#include "gateway/api_method.h"
#include "gateway/api_request.h"
#include "gateway/api_response.h"
#include "gateway/guarded_download.h"
#include "gateway/commands.h"
#include "gateway/stream_cancels.h"
#include "gateway/utf8.h"

namespace nuvra::gateway {

namespace {

// The value the call resolves with. It carries no text, since the body has already gone out as
// chunk messages.
fw::Json text_result(std::uint16_t status, const HeaderMap& headers, bool cancelled) {
  fw::Json j = fw::Json::object();
  j["status"] = serialize_response_status(status);
  j["headers"] = serialize_response_headers(headers);
  j["cancelled"] = cancelled;
  return j;
}

// Returns false when the channel refuses the message; the caller then stops before reading any
// body.
bool send_head(const fw::Channel& ch, std::uint16_t status, const HeaderMap& headers) {
  fw::Json j = fw::Json::object();
  j["kind"] = "head";
  j["status"] = serialize_response_status(status);
  j["headers"] = serialize_response_headers(headers);
  return ch.send(std::move(j));
}

bool send_chunk(const fw::Channel& ch, std::string text) {
  fw::Json j = fw::Json::object();
  j["kind"] = "chunk";
  j["text"] = std::move(text);
  return ch.send(std::move(j));
}

}  // namespace

// The channel order is one head, then zero or more chunks, then one end; the call resolves after
// that. A cancel or an error leaves the end message out, so the page learns of those from the
// call's own result.
void api_text_stream(fw::CommandCall& call) {
  auto method = parse_http_method(call.opt_text("method").value_or("POST"));
  if (!method) return call.reject(fw::CommandError::make("invalid_argument", method.error()));
  auto origins = call.app().state().get<ApiOrigins>();
  auto cancels = call.app().state().get<StreamCancels>();
  if (!origins || !cancels) return call.reject(fw::CommandError::make("host_not_allowed", fw::kApiOriginsBusy));
  auto req = prepare_api_request(*origins, std::move(*method), call.text("url"), call.opt_text("bearer").value_or(""));
  if (!req) return call.reject(fw::CommandError::make("host_not_allowed", req.error()));
  filter_proxy_request_headers(*req, call.opt_fields("headers"));
  if (call.has("body")) set_json_body(*req, call.json("body"));
  const fw::Channel& channel = call.channel("onEvent");

  StreamRegistration reg(*cancels, call.text("streamId"));
  // The token has to be in the request before send takes it, or a cancel could not reach the
  // transfer.
  req->request.cancel = reg.token();

  auto response = req->client->send(std::move(req->request));
  if (!response) {
    // No status or headers exist yet, so the result carries 0 and an empty map, and no head is
    // sent.
    if (response.error().kind == http::ErrorKind::Cancelled) return call.resolve(text_result(0, {}, true));
    return call.reject(classify_request_error(response.error()));
  }
  const std::uint16_t status = response->status();
  const HeaderMap kept = collect_response_headers(response->headers());
  if (!send_head(channel, status, kept)) return call.resolve(text_result(status, kept, true));

  // One decoder serves the whole body because a chunk boundary can fall inside a character, as
  // when C3 ends one chunk and A9 starts the next.
  TextStreamDecoder decoder;
  std::string text;
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) {
      if (chunk.error().kind == http::ErrorKind::Cancelled) return call.resolve(text_result(status, kept, true));
      return call.reject(classify_request_error(chunk.error()));
    }
    // The string may have been moved from in the previous round; clearing gives it a known state
    // before it is filled again.
    text.clear();
    if (!*chunk) {
      // Text the decoder gives out only at the end goes as a last chunk, ahead of the end message.
      decoder.finish(text);
      if (!text.empty()) send_chunk(channel, std::move(text));
      fw::Json end = fw::Json::object();
      end["kind"] = "end";
      channel.send(std::move(end));  // a refusal here changes nothing
      return call.resolve(text_result(status, kept, false));
    }
    if (!decoder.decode(**chunk, text)) {
      // The head and earlier chunks may already be with the page when this rejects the call.
      return call.reject(fw::CommandError::make("too_large", "response body too large"));
    }
    // A chunk that yields no text sends no message. A refused one ends the call as cancelled.
    if (!text.empty() && !send_chunk(channel, std::move(text))) return call.resolve(text_result(status, kept, true));
  }
}

}  // namespace nuvra::gateway
