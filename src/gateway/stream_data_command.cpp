// api_stream: a POST whose event-stream answer is cut into blocks at blank
// lines; each "data: " line goes to the page as one string message. The
// stream registers its id like the other streams, so a cancel ends it at
// once, also while the server is silent.
#include "framework/app.h"
#include "gateway/api_request.h"
#include "gateway/api_transfer.h"
#include "gateway/commands.h"
#include "gateway/stream_cancels.h"
#include "gateway/stream_data_lines.h"
#include "gateway/utf8.h"

namespace nuvra::gateway {

namespace {

constexpr std::uint16_t kCancelledStatus = 499;
// The body of an error answer is read for its text up to this bound.
constexpr std::uint64_t kMaxErrorBody = 1u << 20;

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

  std::optional<StreamRegistration> reg;
  if (auto id = call.opt_text("streamId")) reg.emplace(*cancels, std::move(*id));
  const rt::CancelToken* cancel = reg ? &reg->token() : nullptr;

  auto t = ApiTransfer::start(*req);
  if (!t) return call.reject_text(t.error().text());
  auto head = (*t)->wait_head(cancel);
  if (!head) return call.reject_text(head.error().text());
  if (!*head) return call.resolve(kCancelledStatus);
  const std::uint16_t status = (*head)->status;

  if (status >= 400) {
    auto body = read_transfer_body(**t, kMaxErrorBody, cancel);
    if (body && !*body) return call.resolve(kCancelledStatus);
    const std::string text = body ? decode_utf8_lossy(**body) : std::string();
    return call.reject_text("HTTP " + std::to_string(status) + ": " + text);
  }

  Utf8Decoder utf8;
  DataLineSplitter blocks;
  std::string text;
  std::vector<std::string> lines;
  for (;;) {
    auto chunk = (*t)->next_chunk(cancel);
    if (!chunk) return call.reject_text(chunk.error().text());
    switch (chunk->kind) {
      case ApiTransfer::ChunkKind::Cancelled:
        return call.resolve(kCancelledStatus);
      case ApiTransfer::ChunkKind::End:
        return call.resolve(status);  // an unclosed last block is dropped
      case ApiTransfer::ChunkKind::Data:
        text.clear();
        lines.clear();
        utf8.decode(chunk->bytes, text);
        if (!blocks.push(text, lines)) return call.reject_text("event stream block too long");
        for (auto& line : lines) channel.send(fw::Json(std::move(line)));  // undeliverable: dropped
        break;
    }
  }
}

}  // namespace nuvra::gateway
