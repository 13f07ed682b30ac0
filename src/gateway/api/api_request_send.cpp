#include "gateway/api/api_request_send.h"

#include "runtime/text.h"

namespace nuvra::gateway {

std::string send_failure_text(const http::RequestError& e, const url::Url& url) {
  if (e.kind == http::ErrorKind::InvalidRequest) return "builder error";
  return "error sending request for url (" + url.href() + ")";
}

Expected<RawApiResponse, std::string> send_api_request_raw(ApiRequest req) {
  const url::Url url = req.request.url;
  auto response = req.client->send(std::move(req.request));
  if (!response) return make_unexpected(send_failure_text(response.error(), url));
  std::string body;
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) return make_unexpected(std::string(kBodyFailureText));
    if (!*chunk) break;
    if (body.size() + (*chunk)->size() > kMaxApiResponseBody)
      return make_unexpected(std::string(kResponseBodyTooLarge));
    body += **chunk;
  }
  return RawApiResponse{response->status(), std::move(body), collect_response_headers(response->headers())};
}

Expected<ApiResponse, std::string> send_api_request(ApiRequest req) {
  auto r = send_api_request_raw(std::move(req));
  if (!r) return make_unexpected(std::move(r.error()));
  return ApiResponse{r->status, rt::utf8_lossy(r->body), std::move(r->headers)};
}

}  // namespace nuvra::gateway
