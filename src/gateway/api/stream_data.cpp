// api_stream's run: blocks cut at "\n\n", one string message per "data: "
// line; undeliverable messages are dropped and the stream goes on.
#include "gateway/api/api_request_send.h"
#include "gateway/api/stream_data_lines.h"
#include "gateway/api/stream_runs.h"
#include "runtime/text.h"
#include "runtime/utf8.h"

namespace nuvra::gateway {

namespace {

// The body of an error answer is kept for its text up to this bound.
constexpr std::size_t kMaxErrorBody = 1u << 20;

}  // namespace

Expected<std::uint16_t, std::string> run_data_stream(ApiRequest req, const fw::Channel& channel,
                                                     const rt::CancelToken* cancel) {
  const url::Url url = req.request.url;
  if (cancel) req.request.cancel = *cancel;
  auto response = req.client->send(std::move(req.request));
  if (!response) {
    if (response.error().cancelled()) return kStreamCancelledStatus;
    return make_unexpected(send_failure_text(response.error(), url));
  }
  const std::uint16_t status = response->status();

  if (status >= 400) {
    std::string body;
    for (;;) {
      auto chunk = response->next_chunk();
      if (!chunk) {
        if (chunk.error().cancelled()) return kStreamCancelledStatus;
        body.clear();  // an unreadable body gives an empty text
        break;
      }
      if (!*chunk) break;
      body.append(**chunk, 0, kMaxErrorBody - std::min(body.size(), kMaxErrorBody));
    }
    return make_unexpected("HTTP " + std::to_string(status) + ": " + rt::utf8_lossy(body));
  }

  rt::Utf8Decoder utf8;
  DataLineSplitter blocks;
  std::string text;
  std::vector<std::string> lines;
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) {
      if (chunk.error().cancelled()) return kStreamCancelledStatus;
      return make_unexpected(std::string(kBodyFailureText));
    }
    if (!*chunk) return status;  // an unclosed last block is dropped
    text.clear();
    lines.clear();
    utf8.decode(**chunk, text);
    if (!blocks.push(text, lines)) return make_unexpected(std::string("event stream block too long"));
    for (auto& line : lines) channel.send(fw::Json(std::move(line)));
  }
}

}  // namespace nuvra::gateway
