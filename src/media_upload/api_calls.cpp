/*
 * Sends the upload's HTTP requests and adapts a chunked body stream to the pull-style reader the
 * HTTP client calls. The JSON exchanges and the multipart POST go out through send_api_request,
 * while the raw PUT goes directly to the policy client. Both streamed sends take the same path:
 * read the total, move the body into a SharedBody, give the client a reader that co-owns it, await
 * the answer, then close it so that a late read fails.
 */
#include "media_upload/api_calls.h"

#include <cstring>
#include <mutex>

#include "base/http/http_client.h"
#include "gateway/api/api_request.h"
#include "gateway/api/api_request_send.h"
#include "media_upload/hooks.h"
#include "runtime/secret.h"

namespace nuvra::media_upload {

namespace {

// A body stream shared with the client's thread, which may still call it
// after the caller has stopped waiting; `closed` makes later calls fail and
// keeps their progress events from following the caller's next events.
template <class Stream>
struct SharedBody {
  // Guards the fields below across read, rewind and close, which may run on different threads.
  std::mutex mu;
  Stream stream;
  // The part of the last chunk not yet copied out. It is a view, so the bytes behind it must stay
  // valid until the next next_chunk or rewind.
  std::span<const std::uint8_t> pending;
  bool closed = false;

  explicit SharedBody(Stream s) : stream(std::move(s)) {}

  Expected<std::size_t, std::string> read(char* buf, std::size_t cap) {
    std::lock_guard lk(mu);
    if (closed) return make_unexpected(std::string("the upload was abandoned"));
    // A new chunk is fetched only once the last one is used up; an empty chunk is the end of the
    // body and is reported as 0 bytes.
    if (pending.empty()) {
      auto next = stream.next_chunk();
      if (!next) return make_unexpected(next.error());
      pending = *next;
      if (pending.empty()) return std::size_t(0);
    }
    // A chunk may be larger than the buffer: 10 bytes read with a cap of 4 go out as 4, 4 and 2,
    // and the call after that fetches again.
    std::size_t n = std::min(cap, pending.size());
    std::memcpy(buf, pending.data(), n);
    pending = pending.subspan(n);
    return n;
  }

  bool rewind() {
    std::lock_guard lk(mu);
    if (closed) return false;
    // The leftover goes first, or the repeated body would begin with bytes from the middle of the
    // last attempt.
    pending = {};
    return stream.rewind();
  }

  void close() {
    // Taking the lock waits out a read in progress, so no stream call is running once this
    // returns.
    std::lock_guard lk(mu);
    closed = true;
  }
};

template <class Stream>
http::BodyReader body_reader(const std::shared_ptr<SharedBody<Stream>>& shared, std::uint64_t length) {
  http::BodyReader reader;
  // Each callback holds a reference, so the stream outlives the awaiting coroutine if the client
  // keeps the reader longer.
  reader.read = [shared](char* buf, std::size_t cap) { return shared->read(buf, cap); };
  reader.length = length;
  reader.rewind = [shared] { return shared->rewind(); };
  return reader;
}

}  // namespace

Expected<gateway::api::ApiRequest, std::string> prepare_api_request(const gateway::api::ApiOriginsRecord& snapshot,
                                                                    const std::string& method, const std::string& url,
                                                                    const std::string& token) {
  return gateway::api::build_api_request(http::shared_http_client(), snapshot, method, url, token);
}

rt::Task<Expected<UploadAnswer, std::string>> read_api_response(const gateway::api::ApiOriginsRecord& snapshot,
                                                                std::string url, std::string token, fw::Json body,
                                                                const rt::CancelToken* cancel) {
  auto req = prepare_api_request(snapshot, "POST", url, token);
  if (!req) co_return make_unexpected(req.error());
  gateway::api::set_json_body(*req, body);
  if (cancel) req->request.cancel = *cancel;
  rt::wipe_secret(token);  // the request holds its own copy, which it wipes
  auto answer = co_await gateway::api::send_api_request(std::move(*req));
  // A response that was complete wins over a cancel that came with it.
  if (!answer && cancel && cancel->is_cancelled()) co_return make_unexpected(std::string(kCancelledText));
  co_return answer;
}

rt::Task<Expected<std::uint16_t, PutFailure>> put_upload(url::Url target, std::string content_type, UploadBody body,
                                                         const rt::CancelToken& cancel) {
  // Taken before the body is moved away in the next statement.
  const std::uint64_t size = body.total();
  auto shared = std::make_shared<SharedBody<UploadBody>>(std::move(body));
  http::Request req;
  req.method = "PUT";
  req.url = target;
  req.headers.push_back({"Content-Type", content_type});
  req.body = body_reader(shared, size);
  req.cancel = cancel;
  req.follow_redirects = false;  // a redirect answer is the transfer's outcome
  auto response = co_await http::policy_http_client().send(std::move(req));
  shared->close();
  if (!response) {
    if (response.error().cancelled()) co_return make_unexpected(PutFailure::Cancelled);
    co_return make_unexpected(PutFailure::Failed);
  }
  // Any status counts as an answer here, even 403 or 500; the caller judges the range.
  co_return response->status();  // the response body is left unread; dropping it ends the transfer
}

rt::Task<Expected<UploadAnswer, std::string>> send_multipart(gateway::api::ApiRequest req, MultipartBody body) {
  const std::uint64_t size = body.total();
  req.set_header("Content-Type", body.content_type());
  auto shared = std::make_shared<SharedBody<MultipartBody>>(std::move(body));
  req.request.body = body_reader(shared, size);
  req.request.follow_redirects = false;
  auto answer = co_await gateway::api::send_api_request(std::move(req));
  shared->close();
  co_return answer;
}

}  // namespace nuvra::media_upload
