// api_stream's run: blocks cut at "\n\n", one string message per "data: "
// line; a message the page no longer takes ends the stream as cancelled.
#include "gateway/api/api_request_send.h"
#include "gateway/api/stream_data_lines.h"
#include "gateway/api/stream_runs.h"
#include "runtime/text.h"
#include "runtime/utf8.h"

namespace nuvra::gateway::api {

namespace {

// The body of an error answer is kept for its text up to this bound.
constexpr std::size_t kMaxErrorBody = 1u << 20;

}  // namespace

rt::Task<Expected<std::uint16_t, std::string>> run_data_stream(ApiRequest req, const fw::Channel& channel,
                                                               const rt::CancelToken* cancel) {
  const url::Url url = req.request.url;
  if (cancel) req.request.cancel = *cancel;
  auto response = co_await req.client->send(std::move(req.request));
  if (!response) {
    if (response.error().cancelled()) co_return kStreamCancelledStatus;
    co_return make_unexpected(send_failure_text(response.error(), url));
  }
  const std::uint16_t status = response->status();

  if (status >= 400) {
    std::string body;
    for (;;) {
      auto chunk = co_await response->next_chunk();
      if (!chunk) {
        if (chunk.error().cancelled()) co_return kStreamCancelledStatus;
        body.clear();  // an unreadable body gives an empty text
        break;
      }
      if (!*chunk) break;
      body.append(**chunk, 0, kMaxErrorBody - std::min(body.size(), kMaxErrorBody));
    }
    co_return make_unexpected("HTTP " + std::to_string(status) + ": " + rt::utf8_lossy(body));
  }

  rt::Utf8Decoder utf8;
  DataLineSplitter blocks;
  std::string text;
  std::vector<std::string> lines;
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) {
      if (chunk.error().cancelled()) co_return kStreamCancelledStatus;
      co_return make_unexpected(std::string(kBodyFailureText));
    }
    if (!*chunk) co_return status;  // an unclosed last block is dropped
    text.clear();
    lines.clear();
    utf8.decode(**chunk, text);
    if (!blocks.push(text, lines)) co_return make_unexpected(std::string("event stream block too long"));
    for (auto& line : lines) {
      // A page that no longer takes messages has stopped listening.
      if (!channel.send(fw::Json(std::move(line)))) co_return kStreamCancelledStatus;
    }
  }
}

}  // namespace nuvra::gateway::api
