// Sending an ApiRequest through the API client: libcurl multi on one thread
// of its own, redirects never followed, a 20-second connect time-out, no
// overall or read time-out, keep-alive probes after 30 seconds idle. The
// caller waits for the answer's head and then takes the body chunk by chunk
// as it arrives; each wait races a cancel token, which ends it at once (the
// transfer thread is woken, so a silent server does not delay a cancel).
// The body is never held whole: a consumer that falls behind pauses the
// transfer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "framework/command_error.h"
#include "framework/json.h"
#include "gateway/api_request.h"
#include "runtime/cancel.h"
#include "runtime/expected.h"

namespace nuvra::gateway {

struct TransferFailure {
  enum class Stage {
    Build,  // a header value the HTTP layer refuses; nothing was sent
    Send,   // no answer head arrived
    Body,   // the body broke off
  };
  Stage stage = Stage::Send;
  int curl_code = 0;  // CURLcode
  std::string url;    // as sent

  // The client's one-line description: "builder error", "error sending
  // request for url (<url>)", "error decoding response body".
  std::string text() const;
  bool timed_out() const;
};

// timeout "the request timed out" or network "could not reach the server".
fw::CommandError classify_transfer_error(const TransferFailure& f);
// The same, with too_large "larger than {limit} bytes" for a passed limit.
fw::CommandError classify_read_failure(const struct ReadFailure& f);

struct TransferHead {
  std::uint16_t status = 0;
  fw::Headers headers;  // of the final answer, in arrival order
};

class ApiTransfer {
 public:
  // Starts sending. A header value with a byte below 0x20 other than tab, or
  // 0x7F, fails with Stage::Build before anything is sent. HEAD sends no body
  // and waits for none.
  static Expected<std::unique_ptr<ApiTransfer>, TransferFailure> start(const ApiRequest& req);
  ~ApiTransfer();  // abandons the transfer if it still runs
  ApiTransfer(const ApiTransfer&) = delete;
  ApiTransfer& operator=(const ApiTransfer&) = delete;

  // The answer's head, or none when the token fired first. What has arrived
  // is looked at before the token.
  Expected<std::optional<TransferHead>, TransferFailure> wait_head(const rt::CancelToken* token);

  enum class ChunkKind { Data, End, Cancelled };
  struct Chunk {
    ChunkKind kind;
    std::string bytes;  // Data: never empty
  };
  // The next body bytes after the head (what has arrived, in one piece).
  Expected<Chunk, TransferFailure> next_chunk(const rt::CancelToken* token);

  struct State;

 private:
  explicit ApiTransfer(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The whole body after the head, or none when the token fired first. More
// than `limit` bytes fails without a transfer error.
struct ReadFailure {
  std::optional<TransferFailure> transfer;  // none: the limit was passed
  std::uint64_t limit = 0;
};
Expected<std::optional<std::string>, ReadFailure> read_transfer_body(ApiTransfer& t, std::uint64_t limit,
                                                                     const rt::CancelToken* token);

}  // namespace nuvra::gateway

#include "gateway/api_response.h"

namespace nuvra::gateway {

// Bound on an ApiResponse body held in memory.
inline constexpr std::uint64_t kMaxApiResponseBody = 64u * 1024 * 1024;
inline constexpr const char* kResponseBodyTooLarge = "response body too large";

// Sends the request and reads the whole answer: its status, its body as
// UTF-8 text (invalid sequences become U+FFFD) and its kept headers. Every
// status is a result. Errors are the HTTP client's texts ("builder error",
// "error sending request for url (…)", "error decoding response body") or
// "response body too large" past kMaxApiResponseBody.
Expected<ApiResponse, std::string> send_api_request(const ApiRequest& req);

}  // namespace nuvra::gateway
