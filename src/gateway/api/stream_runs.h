// The running phase of the three stream commands: send the built request,
// then hand the answer to the page's channel as it arrives, racing the
// stream's cancel signal at every wait. Each is a task that holds no thread
// while the stream is silent; a channel whose page no longer takes messages
// ends the stream as cancelled. Argument reading, the request and the
// registration of the stream id stay with the commands. The channel and the
// token outlive the task.
#pragma once

#include <cstdint>
#include <string>

#include "base/http/http_client.h"
#include "framework/command_error.h"
#include "framework/invoke.h"
#include "framework/json.h"
#include "gateway/api/api_request.h"
#include "runtime/cancel.h"
#include "runtime/expected.h"
#include "runtime/headers.h"
#include "runtime/task.h"
#include "runtime/utf8.h"

namespace nuvra::gateway::api {

// api_stream: the answer's status, or 499 when cancelled; plain-sentence
// failures ("HTTP 401: <body>", the HTTP client's texts).
inline constexpr std::uint16_t kStreamCancelledStatus = 499;
rt::Task<Expected<std::uint16_t, std::string>> run_data_stream(ApiRequest req, const fw::Channel& channel,
                                                               const rt::CancelToken* cancel);

// api_event_stream: {"status","headers"[,"body"],"cancelled"}.
rt::Task<Expected<fw::Json, fw::CommandError>> run_event_stream(ApiRequest req, const fw::Channel& channel,
                                                                const rt::CancelToken& cancel);

// api_text_stream: {"status","headers","cancelled"}.
rt::Task<Expected<fw::Json, fw::CommandError>> run_text_stream(ApiRequest req, const fw::Channel& channel,
                                                               const rt::CancelToken& cancel);

// A 2xx answer whose first content-type value, without leading blanks, is
// visible ASCII beginning with "text/event-stream" (case-sensitive).
bool is_event_stream_answer(std::uint16_t status, const rt::Headers& headers);

// The body decoder of a text stream: rt::Utf8Decoder under a bound on the
// whole body (16 MiB; a body of exactly the bound passes).
class TextStreamDecoder {
 public:
  static constexpr std::uint64_t kMaxBodyBytes = 16u * 1024 * 1024;

  // Appends the text the chunk completes; false, with nothing decoded, when
  // the chunk takes the body over the bound.
  bool decode(std::string_view chunk, std::string& out);
  void finish(std::string& out) { utf8_.finish(out); }

 private:
  rt::Utf8Decoder utf8_;
  std::uint64_t received_ = 0;
};

}  // namespace nuvra::gateway::api
