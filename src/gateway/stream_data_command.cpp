// api_stream: a POST whose event-stream answer is cut into blocks at blank
// lines; each "data: " line goes to the page as one string message. The
// stream registers its id like the other streams, so a cancel ends it at
// once, also while the server is silent.
#include "framework/app.h"
#include "gateway/api_request.h"
#include "gateway/api_request_send.h"
#include "gateway/commands.h"
#include "gateway/stream_cancels.h"
#include "gateway/stream_data_lines.h"
#include "gateway/text.h"
#include "gateway/utf8.h"

namespace nuvra::gateway {

namespace {

constexpr std::uint16_t kCancelledStatus = 499;
// The body of an error answer is read for its text up to this bound.
constexpr std::size_t kMaxErrorBody = 1u << 20;

bool cancelled(const http::RequestError& e) { return e.kind == http::ErrorKind::Cancelled; }

}  // namespace

void api_stream(fw::CommandCall& call) {
  const std::string token = choose_token(call.opt_text("bearer"), call.opt_text("apiKey"));
  auto origins = call.app().state().get<ApiOrigins>();
  auto cancels = call.app().state().get<StreamCancels>();
  if (!origins || !cancels) return call.reject_text(fw::kApiOriginsBusy);
  auto req = prepare_api_request(*origins, "POST", call.text("url"), token);
  if (!req) return call.reject_text(req.error());
  accept_event_stream(*req);
  set_json_body(*req, call.json("body"));
  const fw::Channel& channel = call.channel("onEvent");
  const url::Url url = req->request.url;

  std::optional<StreamRegistration> reg;
  if (auto id = call.opt_text("streamId")) {
    reg.emplace(*cancels, std::move(*id));
    req->request.cancel = reg->token();
  }

  auto response = req->client->send(std::move(req->request));
  if (!response) {
    if (cancelled(response.error())) return call.resolve(kCancelledStatus);
    return call.reject_text(send_failure_text(response.error(), url));
  }
  const std::uint16_t status = response->status();

  if (status >= 400) {
    std::string body;
    for (;;) {
      auto chunk = response->next_chunk();
      if (!chunk) {
        if (cancelled(chunk.error())) return call.resolve(kCancelledStatus);
        body.clear();  // an unreadable body gives an empty text
        break;
      }
      if (!*chunk) break;
      body += **chunk;
      if (body.size() > kMaxErrorBody) body.resize(kMaxErrorBody);
    }
    return call.reject_text("HTTP " + std::to_string(status) + ": " + utf8_lossy(body));
  }

  Utf8Decoder utf8;
  DataLineSplitter blocks;
  std::string text;
  std::vector<std::string> lines;
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) {
      if (cancelled(chunk.error())) return call.resolve(kCancelledStatus);
      return call.reject_text(kBodyFailureText);
    }
    if (!*chunk) return call.resolve(status);  // an unclosed last block is dropped
    text.clear();
    lines.clear();
    utf8.decode(**chunk, text);
    if (!blocks.push(text, lines)) return call.reject_text("event stream block too long");
    for (auto& line : lines) channel.send(fw::Json(std::move(line)));  // undeliverable: dropped
  }
}

}  // namespace nuvra::gateway
