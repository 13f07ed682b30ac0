/*
 * Fetches a URL under a policy and a byte limit, in two stages: get_checked answers a response
 * that has passed every test possible before its body is read, and read_body_limited then collects
 * the body. Both must be given the same limit, since a body without a declared length is measured
 * only in the second stage. fetch_text_checked joins the two and decodes the result. Client
 * failures in either stage go through classify_request_error, so callers see the same codes
 * whether the connection failed before the answer or in the middle of the body.
 */
#include "gateway/download/guarded_download.h"

#include <algorithm>

#include "runtime/text.h"

namespace nuvra::gateway::download {

namespace {

// Caps the memory set aside on the strength of a declared length alone; a larger body still fits,
// as the vector grows while bytes arrive.
constexpr std::uint64_t kMaxReservation = 16 << 20;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test must come first: for a shorter `s` the unsigned subtraction would wrap and substr
// would throw.
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace

bool accept_any_content_type(std::optional<std::string_view>) { return true; }

bool is_text_or_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  // Without a ';' find returns npos and the whole value is kept. "Text/Plain; charset=UTF-8" is
  // cut to "Text/Plain" and then lower-cased to "text/plain".
  std::string_view essence = content_type->substr(0, content_type->find(';'));
  std::string t = rt::ascii_lowercase(rt::trim_unicode_whitespace(essence));
  if (t.size() <= 4) return false;
  if (starts_with(t, "text/")) return true;
  if (t == "application/json") return true;
  // Admits "application/ld+json" but not "application/jsonp", which has no "+json" at its end.
  return starts_with(t, "application/") && ends_with(t, "+json");
}

// The view refers to the response's own header string, so it must be used before the response is
// moved or destroyed.
std::optional<std::string_view> checked_content_type(const http::Response& response) {
  const std::string* value = response.header("content-type");
  if (!value) return std::nullopt;
  // A value with other bytes counts as absent, so the predicate decides as if no content type had
  // been sent.
  if (!rt::is_ascii_field_value(*value)) return std::nullopt;
  return std::string_view(*value);
}

fw::CommandError too_large_error(std::uint64_t limit) {
  return fw::CommandError::make("too_large", "larger than " + std::to_string(limit) + " bytes");
}

fw::CommandError classify_request_error(const http::RequestError& error) {
  switch (error.kind) {
    case http::ErrorKind::RedirectRefused:
      return fw::CommandError::make("redirect_refused", "redirect to another host refused");
    case http::ErrorKind::TimedOut: return fw::CommandError::make("timeout", "the request timed out");
    case http::ErrorKind::Cancelled: return fw::CommandError::make("cancelled", "the request was cancelled");
    // Every other kind shares one message, and the client's own detail is dropped.
    default: return fw::CommandError::make("network", "could not reach the server");
  }
}

rt::Task<Expected<http::Response, fw::CommandError>> get_checked(http::HttpClient& client, const UrlPolicy& policy,
                                                                 std::string url, std::uint64_t limit,
                                                                 ContentTypeCheck accept,
                                                                 std::optional<rt::CancelToken> cancel,
                                                                 std::optional<http::LowSpeedLimit> low_speed) {
  auto parsed = check_url_policy(policy, url);
  if (!parsed) co_return make_unexpected(parsed.error());
  http::Request req;
  req.method = "GET";
  // The request carries the URL the policy parsed, not the caller's text, so the host tested is
  // the host contacted.
  req.url = std::move(*parsed);
  req.headers = {{"user-agent", kUserAgent}};
  req.cancel = std::move(cancel);
  req.low_speed = low_speed;
  auto response = co_await client.send(std::move(req));
  if (!response) co_return make_unexpected(classify_request_error(response.error()));
  const std::uint16_t status = response->status();
  if (status < 200 || status > 299) co_return make_unexpected(fw::CommandError::http(status));
  // A length equal to the limit passes, and so does a missing one, which is left to
  // read_body_limited.
  if (auto length = response->content_length(); length && *length > limit) {
    co_return make_unexpected(too_large_error(limit));
  }
  if (!accept(checked_content_type(*response))) {
    co_return make_unexpected(fw::CommandError::make("bad_content_type", "unexpected content type"));
  }
  co_return std::move(*response);
}

rt::Task<Expected<fw::Bytes, fw::CommandError>> read_body_limited(http::Response response, std::uint64_t limit) {
  fw::Bytes body;
  if (auto length = response.content_length()) {
    // With a limit of 4 GiB and a declared 3 GiB, this reserves 16 MiB.
    body.reserve(std::size_t(std::min({limit, *length, kMaxReservation})));
  }
  std::uint64_t total = 0;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return make_unexpected(classify_request_error(chunk.error()));
    // A successful read that holds no chunk marks the end of the body.
    if (!*chunk) break;
    total += (*chunk)->size();
    // Tested before the chunk is appended, so `body` never grows past the limit.
    if (total > limit) co_return make_unexpected(too_large_error(limit));
    body.insert(body.end(), (*chunk)->begin(), (*chunk)->end());
  }
  co_return body;
}

rt::Task<Expected<std::string, fw::CommandError>> fetch_text_checked(http::HttpClient& client, const UrlPolicy& policy,
                                                                     std::string url, std::uint64_t limit,
                                                                     ContentTypeCheck accept) {
  auto response = co_await get_checked(client, policy, std::move(url), limit, accept);
  if (!response) co_return make_unexpected(response.error());
  auto body = co_await read_body_limited(std::move(*response), limit);
  if (!body) co_return make_unexpected(body.error());
  co_return rt::utf8_lossy(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
}

}  // namespace nuvra::gateway::download
