#include "gateway/api/api_request_send.h"

#include <algorithm>

#include "runtime/text.h"

namespace nuvra::gateway::api {

namespace {

// The text of a body takes at most three bytes a byte but for control
// bytes (an escape of six), which JSON and text answers rarely hold: a
// share that is short grows once the text's size is known.
constexpr std::uint64_t kTextBytesPerBodyByte = 3;
// A body of unknown length takes its share in steps of at least this.
constexpr std::uint64_t kFirstShare = 1u << 20;

std::uint64_t share_for(std::uint64_t body_bytes) { return body_bytes * (1 + kTextBytesPerBodyByte); }

std::string read_failure_text(const http::RequestError& e) {
  return e.kind == http::ErrorKind::TooLarge ? kResponseBodyTooLarge : kBodyFailureText;
}

// A body of unknown length, read chunk by chunk, its share grown ahead of it.
rt::Task<Expected<std::string, std::string>> read_growing(http::Response& response, rt::ByteBudget::Lease& lease,
                                                          const rt::CancelToken* stop) {
  std::string body;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return make_unexpected(std::string(kBodyFailureText));
    if (!*chunk) co_return body;
    if (body.size() + (*chunk)->size() > kMaxApiResponseBody)
      co_return make_unexpected(std::string(kResponseBodyTooLarge));
    const std::uint64_t need = share_for(body.size() + (*chunk)->size());
    if (need > lease.bytes() && !co_await lease.grow_to(std::max(need, 2 * lease.bytes()), stop))
      co_return make_unexpected(std::string(kBodyFailureText));
    body += **chunk;
  }
}

}  // namespace

std::string send_failure_text(const http::RequestError& e, const url::Url& url) {
  if (e.kind == http::ErrorKind::InvalidRequest) return "builder error";
  return "error sending request for url (" + url.href() + ")";
}

rt::Task<Expected<ApiResponse, std::string>> send_api_request(ApiRequest req) {
  const url::Url url = req.request.url;
  auto response = co_await req.client->send(std::move(req.request));
  if (!response) co_return make_unexpected(send_failure_text(response.error(), url));
  auto body = co_await response->read_body(kMaxApiResponseBody);
  if (!body) co_return make_unexpected(read_failure_text(body.error()));
  co_return ApiResponse{response->status(), rt::utf8_lossy(*body), collect_response_headers(response->headers())};
}

rt::Task<Expected<ApiAnswerText, std::string>> send_api_request_text(ApiRequest req, const rt::CancelToken* stop) {
  const url::Url url = req.request.url;
  auto response = co_await req.client->send(std::move(req.request));
  if (!response) co_return make_unexpected(send_failure_text(response.error(), url));
  const std::optional<std::uint64_t> length = response->content_length();
  if (length && *length > kMaxApiResponseBody) co_return make_unexpected(std::string(kResponseBodyTooLarge));

  // The share first; meanwhile the transfer pauses once about 1 MiB waits.
  auto lease = co_await answer_text_budget().acquire(length ? share_for(*length) : kFirstShare, stop);
  if (!lease) co_return make_unexpected(std::string(kBodyFailureText));
  Expected<std::string, std::string> body;
  if (length) {
    auto whole = co_await response->read_body(kMaxApiResponseBody);
    if (!whole) co_return make_unexpected(read_failure_text(whole.error()));
    body = std::move(*whole);
  } else {
    body = co_await read_growing(*response, *lease, stop);
    if (!body) co_return make_unexpected(std::move(body.error()));
  }

  const ApiResponseText writer(response->status(), *body, collect_response_headers(response->headers()));
  const std::uint64_t needed = body->size() + writer.size();
  if (needed > lease->bytes()) {
    if (!co_await lease->grow_to(needed, stop)) co_return make_unexpected(std::string(kBodyFailureText));
  } else {
    lease->shrink_to(needed);
  }
  ApiAnswerText answer{writer.write(), std::move(*lease)};
  *body = std::string();
  answer.lease.shrink_to(answer.text.size());
  co_return answer;
}

}  // namespace nuvra::gateway::api
