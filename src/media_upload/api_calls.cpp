#include "media_upload/api_calls.h"

#include <cstring>
#include <mutex>

#include "gateway/api_headers.h"
#include "gateway/http_client.h"
#include "gateway/url_policy.h"
#include "media_upload/hooks.h"

namespace nuvra::media_upload {

namespace http = gateway::http;

namespace {

// Stand-in for the gateway's request builder until it lands.
Expected<http::Request, std::string> build_api_request(const gateway::ApiOriginsRecord& snapshot,
                                                       const std::string& method, const std::string& url_text,
                                                       const std::string& token) {
  if (!gateway::is_allowed_api_url(snapshot.origins, snapshot.allow_loopback, url_text)) {
    return make_unexpected(std::string("host not allowed"));
  }
  auto parsed = url::parse(url_text);
  if (!parsed) return make_unexpected(std::string("host not allowed"));
  http::Request req;
  req.method = method;
  req.url = std::move(*parsed);
  const auto& ctx = snapshot.client_context;
  req.headers.emplace_back("x-nuvra-client-surface", ctx.surface);
  req.headers.emplace_back("x-nuvra-client-platform", ctx.platform);
  req.headers.emplace_back("x-nuvra-client-version", ctx.version);
  if (!ctx.capabilities.empty()) {
    std::string joined;
    for (const auto& c : ctx.capabilities) joined += (joined.empty() ? "" : ",") + c;
    req.headers.emplace_back("x-nuvra-client-capabilities", joined);
  }
  if (ctx.ui) req.headers.emplace_back("x-nuvra-client-ui", *ctx.ui);
  if (!is_blank(token)) req.headers.emplace_back("Authorization", "Bearer " + token);
  return req;
}

fw::Headers to_fw_headers(const http::HeaderList& list) {
  fw::Headers out;
  out.reserve(list.size());
  for (const auto& [name, value] : list) out.push_back({name, value});
  return out;
}

// Status, kept headers and the whole body of a response.
Expected<UploadAnswer, http::RequestError> read_answer(http::Response response) {
  UploadAnswer answer;
  answer.status = response.status();
  answer.headers = gateway::collect_response_headers(to_fw_headers(response.headers()));
  for (;;) {
    auto chunk = response.next_chunk();
    if (!chunk) return make_unexpected(chunk.error());
    if (!*chunk) break;
    answer.body += **chunk;
  }
  return answer;
}

// A body stream shared with the client's thread, which may still call it
// after the caller has stopped waiting; `closed` makes later calls fail and
// keeps their progress events from following the caller's next events.
template <class Stream>
struct SharedBody {
  std::mutex mu;
  Stream stream;
  std::span<const std::uint8_t> pending;
  bool closed = false;

  explicit SharedBody(Stream s) : stream(std::move(s)) {}

  Expected<std::size_t, std::string> read(char* buf, std::size_t cap) {
    std::lock_guard lk(mu);
    if (closed) return make_unexpected(std::string("the upload was abandoned"));
    if (pending.empty()) {
      auto next = stream.next_chunk();
      if (!next) return make_unexpected(next.error());
      pending = *next;
      if (pending.empty()) return std::size_t(0);
    }
    std::size_t n = std::min(cap, pending.size());
    std::memcpy(buf, pending.data(), n);
    pending = pending.subspan(n);
    return n;
  }

  void close() {
    std::lock_guard lk(mu);
    closed = true;
  }
};

template <class Stream>
http::BodyReader body_reader(const std::shared_ptr<SharedBody<Stream>>& shared, std::uint64_t length) {
  http::BodyReader reader;
  reader.read = [shared](char* buf, std::size_t cap) { return shared->read(buf, cap); };
  reader.length = length;
  return reader;
}

}  // namespace

Expected<http::Request, std::string> prepare_api_request(const gateway::ApiOriginsRecord& snapshot,
                                                         const std::string& method, const std::string& url,
                                                         const std::string& token) {
  return build_api_request(snapshot, method, url, token);
}

Expected<UploadAnswer, std::string> read_api_response(const gateway::ApiOriginsRecord& snapshot,
                                                      const std::string& url, const std::string& token,
                                                      const fw::Json& body, const rt::CancelToken* cancel) {
  auto req = prepare_api_request(snapshot, "POST", url, token);
  if (!req) return make_unexpected(req.error());
  req->headers.emplace_back("Content-Type", "application/json");
  req->body = gateway::compact_json(body);
  if (cancel) req->cancel = *cancel;
  auto response = http::shared_http_client().send(std::move(*req));
  if (response) {
    auto answer = read_answer(std::move(*response));
    if (answer) return std::move(*answer);
    response = make_unexpected(answer.error());
  }
  if (response.error().kind == http::ErrorKind::Cancelled && cancel) {
    return make_unexpected(std::string(kCancelledText));
  }
  return make_unexpected(response.error().text);
}

Expected<std::uint16_t, PutFailure> put_upload(const url::Url& target, const std::string& content_type,
                                               UploadBody body, const rt::CancelToken& cancel) {
  const std::uint64_t size = body.total();
  auto shared = std::make_shared<SharedBody<UploadBody>>(std::move(body));
  http::Request req;
  req.method = "PUT";
  req.url = target;
  req.headers.emplace_back("Content-Type", content_type);
  req.body = body_reader(shared, size);
  req.cancel = cancel;
  req.follow_redirects = false;  // a redirect answer is the transfer's outcome
  auto response = http::policy_http_client().send(std::move(req));
  shared->close();
  if (!response) {
    if (response.error().kind == http::ErrorKind::Cancelled) return make_unexpected(PutFailure::Cancelled);
    return make_unexpected(PutFailure::Failed);
  }
  return response->status();  // the response body is left unread; dropping it ends the transfer
}

Expected<UploadAnswer, std::string> send_multipart(gateway::http::Request req, MultipartBody body) {
  const std::uint64_t size = body.total();
  req.headers.emplace_back("Content-Type", body.content_type());
  auto shared = std::make_shared<SharedBody<MultipartBody>>(std::move(body));
  req.body = body_reader(shared, size);
  req.follow_redirects = false;
  auto response = http::shared_http_client().send(std::move(req));
  shared->close();
  if (!response) return make_unexpected(response.error().text);
  auto answer = read_answer(std::move(*response));
  if (!answer) return make_unexpected(answer.error().text);
  return std::move(*answer);
}

}  // namespace nuvra::media_upload
