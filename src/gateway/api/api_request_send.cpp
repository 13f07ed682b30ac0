#include "gateway/api/api_request_send.h"

#include "runtime/text.h"

namespace nuvra::gateway {

std::string send_failure_text(const http::RequestError& e, const url::Url& url) {
  if (e.kind == http::ErrorKind::InvalidRequest) return "builder error";
  return "error sending request for url (" + url.href() + ")";
}

Expected<ApiResponse, std::string> send_api_request(ApiRequest req) {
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
  return ApiResponse{response->status(), rt::utf8_lossy(body), collect_response_headers(response->headers())};
}

}  // namespace nuvra::gateway
