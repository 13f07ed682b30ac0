// api_text_stream's run: a head message with the status and kept headers,
// chunk messages with the body's text as it arrives, and an end message.
#include "gateway/api/api_response.h"
#include "gateway/api/stream_result.h"
#include "gateway/api/stream_runs.h"

namespace nuvra::gateway::api {

namespace {

// Returns the channel's own answer: false means the message was refused, and the run then stops
// before it reads any of the body.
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

// Counts raw bytes over all calls, before decoding. A total exactly at kMaxBodyBytes passes; one
// byte more returns false and leaves out untouched.
bool TextStreamDecoder::decode(std::string_view chunk, std::string& out) {
  received_ += chunk.size();
  if (received_ > kMaxBodyBytes) return false;
  utf8_.decode(chunk, out);
  return true;
}

// channel and cancel are held by reference across suspensions, so both must outlive the task. req
// is taken by value and moved on.
rt::Task<Expected<fw::Json, fw::CommandError>> run_text_stream(ApiRequest req, const fw::Channel& channel,
                                                               const rt::CancelToken& cancel) {
  auto answer = co_await send_stream_request(std::move(req), cancel);
  if (!answer) co_return stream_failure(answer.error());
  http::Response& response = answer->response;
  const std::uint16_t status = answer->status;
  const HeaderMap& kept = answer->kept;
  if (!send_head(channel, status, kept)) co_return stream_result(status, kept, true);

  TextStreamDecoder decoder;
  std::string text;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    // The head is already out here, so the failure carries the status and headers, unlike the one
    // above. No end message follows.
    if (!chunk) co_return stream_failure(chunk.error(), status, kept);
    // The last round may have moved text away, which leaves its content unspecified; clear makes
    // it empty again.
    text.clear();
    if (!*chunk) {
      // finish can still yield text, so it runs before the end message, which has to come last.
      decoder.finish(text);
      if (!text.empty()) send_chunk(channel, std::move(text));
      fw::Json end = fw::Json::object();
      end["kind"] = "end";
      channel.send(std::move(end));  // a refusal of the last messages changes nothing
      co_return stream_result(status, kept, false);
    }
    // Chunks sent before the limit was passed stay sent; the run ends with an error and no end
    // message.
    if (!decoder.decode(**chunk, text))
      co_return make_unexpected(fw::CommandError::make("too_large", "response body too large"));
    if (!text.empty() && !send_chunk(channel, std::move(text))) co_return stream_result(status, kept, true);
  }
}

}  // namespace nuvra::gateway::api
