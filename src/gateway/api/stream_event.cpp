// api_event_stream's run: an event-stream answer is parsed here and each
// completed event goes to the page as {"event","data","id"}; any other
// answer resolves with its body (at most 1 MiB).
#include "framework/json_text.h"
#include "gateway/api/api_response.h"
#include "gateway/api/event_stream.h"
#include "gateway/api/stream_result.h"
#include "gateway/api/stream_runs.h"
#include "gateway/download/guarded_download.h"
#include "platform/bridge.h"
#include "runtime/headers.h"
#include "runtime/text.h"

namespace nuvra::gateway::api {

namespace {

constexpr std::uint64_t kMaxPlainBody = 1u << 20;

// {"event","data","id"} written as text at the end of the batch: an
// fw::Json, or even a string, per event would cost several times the parse.
void append_event_message(platform::ChannelBatch& batch, const StreamEventView& e) {
  fw::JsonObjectText o(batch.text());
  o.string("event", e.type).string("data", e.data);
  if (e.id) {
    o.string("id", *e.id);
  } else {
    o.null("id");
  }
  o.close();
  batch.end_message();
}

}  // namespace

bool is_event_stream_answer(std::uint16_t status, const rt::Headers& headers) {
  if (status < 200 || status > 299) return false;
  const std::string* ct = rt::find_header(headers, "content-type");
  if (!ct) return false;
  if (!rt::is_ascii_field_value(*ct)) return false;
  return rt::trim_ows(*ct).substr(0, 17) == "text/event-stream";
}

rt::Task<Expected<fw::Json, fw::CommandError>> run_event_stream(ApiRequest req, const fw::Channel& channel,
                                                                const rt::CancelToken& cancel) {
  auto answer = co_await send_stream_request(std::move(req), cancel);
  if (!answer) co_return stream_failure(answer.error());
  http::Response& response = answer->response;
  const std::uint16_t status = answer->status;
  const HeaderMap& kept = answer->kept;

  if (!is_event_stream_answer(status, response.headers())) {
    // Raced against the cancel like a stream: a silent server must not hold
    // the call open.
    auto body = co_await download::read_body_limited(std::move(response), kMaxPlainBody);
    if (!body) {
      if (cancel.is_cancelled()) co_return stream_result(status, kept, true);
      co_return make_unexpected(body.error());
    }
    const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
    co_return stream_result(status, kept, false, rt::utf8_lossy(text));
  }

  EventStreamParser parser;
  // A chunk's messages leave together once the whole chunk parsed: a chunk
  // with a line over the bound sends none of them.
  platform::ChannelBatch messages;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return stream_failure(chunk.error(), status, kept);
    if (!*chunk) co_return stream_result(status, kept, false);  // an unclosed event is dropped
    messages.clear();
    auto fed = parser.feed_each(**chunk, [&](const StreamEventView& e) {
      append_event_message(messages, e);
      return true;
    });
    if (!fed) co_return make_unexpected(fw::CommandError::make("too_large", "event stream line too long"));
    if (!messages.empty() && !channel.send_batch(messages)) co_return stream_result(status, kept, true);
  }
}

}  // namespace nuvra::gateway::api
