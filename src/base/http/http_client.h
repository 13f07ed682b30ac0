// HTTP over libcurl's multi interface: the program's two shared clients and
// the request/response types every network feature builds on.
//
//   shared_http_client()  the studio's API: never follows a redirect, TCP
//                         keep-alive probes after 30 s of idleness
//   policy_http_client()  every other URL: at most three redirects, each one
//                         judged by same_origin_redirects
//
// Each client is one multi handle, so each has its own connection cache,
// reused across requests and commands, driven by the client's own thread.
// Its calls are tasks (runtime/task.h): a request that waits for its answer
// or its next chunk holds no thread, and the task resumes on the task pool
// when the transfer moved. Both connect within
// 20 s (resolve, TCP, TLS) and set no overall time-out; the policy client
// ends a transfer that stalls (stall_limit()), the API client, whose streams
// may stay silent, does not. TCP no-delay
// on, TLS always verified against the system's trust store (SSL_CERT_FILE and
// SSL_CERT_DIR honoured as OpenSSL tools do), proxies from the environment.
// Neither adds headers of its own: no user agent, no accept, no expect.
//
// send() returns once the final response's status and headers are in;
// redirects the client follows are invisible to the caller. One to another
// origin drops the fields that carry credentials (authorization, cookie,
// proxy-authorization) for the rest of the request. The body is then pulled
// with next_chunk() as it arrives, or gathered whole by read_body(). The
// client holds at most about 1 MiB of unread body per response and pauses
// that transfer until the reader catches up, so a slow reader never makes
// memory grow and a fast one waits only on the network. Every wait races the
// request's cancel token: the token wakes the waiting task at once and the
// client's thread, so a cancelled request ends within milliseconds even when
// the server is silent. Dropping a Response aborts its transfer. A thread
// that may wait (an export's own, the blocking pool's) runs these through
// rt::block_on.
//
// Failures are RequestError values; classify_request_error
// (gateway/download/guarded_download.h) turns them into the command errors
// the page sees.
//
//   http::Request req;
//   req.method = "POST";
//   req.url = std::move(parsed);  // a url::Url
//   req.headers = {{"content-type", "application/json"}};
//   req.body = std::string(R"({"a":1})");
//   req.cancel = token;  // optional
//   auto res = co_await http::shared_http_client().send(std::move(req));
//   if (!res) co_return fail(res.error().text);
//   for (;;) {
//     auto chunk = co_await res->next_chunk(&stream_cancel);  // also ends on stream_cancel
//     if (!chunk) co_return fail(chunk.error());            // ErrorKind::Cancelled when a token fired
//     if (!*chunk) break;                                    // end of the body
//     consume(**chunk);
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/url/url.h"
#include "runtime/cancel.h"
#include "runtime/expected.h"
#include "runtime/headers.h"
#include "runtime/task.h"

namespace nuvra::http {

// A request body produced while it is sent (a file streamed from disk).
// `read` fills up to `cap` bytes of `buf` and answers how many it wrote; 0
// ends the body; an error text fails the request (ErrorKind::BodySource).
// It runs on the client's own thread, so it must not wait on anything slow, and
// it must own what it reads from (capture by value or shared_ptr): a call
// already under way finishes after send() returned or the Response was dropped.
struct BodyReader {
  std::function<Expected<std::size_t, std::string>(char* buf, std::size_t cap)> read;
  // Sent as content-length; absent: chunked transfer coding.
  std::optional<std::uint64_t> length;
  // Restarts the body from its first byte when a followed redirect sends it
  // again; absent: such a redirect fails as refused.
  std::function<bool()> rewind;
};

using Body = std::variant<std::monostate, std::string, BodyReader>;

// Ends a request whose average speed stays below `bytes_per_second` for
// `window` (a server that stops sending but keeps the connection open). A
// transfer paused because its reader is behind is not measured.
struct LowSpeedLimit {
  std::uint32_t bytes_per_second = 1;
  std::chrono::seconds window{60};
};

// The stall rule of every fetch: less than 1 KiB/s for 60 s, waiting for the
// answer's head included. NUVRA_HTTP_STALL_SECONDS (a whole number from 1 to
// 3600) replaces the 60 s, so tests can meet it quickly.
inline constexpr std::chrono::seconds kStallWindow{60};
LowSpeedLimit stall_limit();

struct Request {
  std::string method = "GET";  // sent as given ("GET", "POST", "PUT", "PATCH", …)
  url::Url url;                // sent in our own serialisation, without its fragment
  rt::Headers headers;         // names: RFC 9110 tokens, sent as given; values: no control bytes but tab
  Body body;                   // monostate: no body
  // A time-out for the whole request, headers and body (none by default).
  std::optional<std::chrono::milliseconds> timeout;
  // Fails the request with TimedOut when it stalls; absent: the client's
  // rule (ClientOptions::stall).
  std::optional<LowSpeedLimit> low_speed;
  // Cancels the request at any point: while send() waits and while the body
  // is read. Absent: only dropping the Response ends it.
  std::optional<rt::CancelToken> cancel;
  // Upload progress: bytes of the body sent so far and the body's length (0
  // when unknown). Runs on the client's thread; must be short and, like a
  // BodyReader, own what it touches.
  std::function<void(std::uint64_t sent, std::uint64_t total)> on_upload_progress;
  // False: a redirect answer reaches the caller as it is, whatever the
  // client's rule (a streamed upload is never sent twice).
  bool follow_redirects = true;

  Request() = default;
  Request(const Request&) = default;
  Request(Request&&) = default;
  Request& operator=(const Request&) = default;
  Request& operator=(Request&&) = default;
  // The value of an "authorization" header is overwritten before its memory
  // goes, whether the request was sent or not.
  ~Request();
};

// "authorization", ASCII letter case ignored: a header that carries a credential.
bool is_credential_header(std::string_view name);

enum class ErrorKind {
  InvalidRequest,   // the client could not build the request (a bad header, a non-http URL, no client)
  RedirectRefused,  // the client's redirect rule refused a redirect
  TimedOut,         // the connect time-out or the request's own time-out
  Transport,        // name resolution, connection, TLS, or a body cut short
  BodySource,       // the request body's reader failed
  TooLarge,         // read_body: the body passed its limit
  Cancelled,        // the request's cancel token fired
};

struct RequestError {
  ErrorKind kind = ErrorKind::Transport;
  // The client's description ("Failed to connect to 127.0.0.1 port 9: …",
  // "redirect refused", "invalid header value"); never holds header values.
  std::string text;
  int curl_code = 0;  // CURLcode, 0 when the error did not come from libcurl

  // A token fired: the request ended because its caller stopped it.
  bool cancelled() const { return kind == ErrorKind::Cancelled; }
};

// The redirect rule of a client. It sees the target of each redirect answer
// and the URLs visited so far (the first request first, the URL that gave
// this answer last) and answers follow (a value) or refuse (a text).
using RedirectRule =
    std::function<Expected<void, std::string>(const url::Url& target, const std::vector<url::Url>& visited)>;

struct ClientOptions {
  std::string name = "nuvra-http";  // the client thread's name
  std::chrono::milliseconds connect_timeout{20000};
  std::optional<std::chrono::seconds> tcp_keepalive_idle;  // absent: no keep-alive probes
  RedirectRule redirects;                                  // empty: never follow
  std::optional<LowSpeedLimit> stall;                      // for requests without their own; absent: none
};

// The policy client's rule: the first three redirects are followed when they
// stay on the origin (scheme, host, port) of the URL first requested.
Expected<void, std::string> same_origin_redirects(const url::Url& target, const std::vector<url::Url>& visited);

class HttpClient;
struct Transfer;

class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();  // aborts a transfer whose body was not read to its end

  std::uint16_t status() const;
  // In order, names lower-cased.
  const rt::Headers& headers() const;
  const std::string* header(std::string_view name) const { return rt::find_header(headers(), name); }
  // The exact body length the response declares ("content-length" without
  // a transfer coding), if any.
  std::optional<std::uint64_t> content_length() const;

  // The next piece of the body, as the network delivered it; nullopt at the
  // end of the body. Waits racing the request's token and `also` (a stream's
  // own cancel signal), whichever fires first. `also` outlives the wait.
  rt::Task<Expected<std::optional<std::string>, RequestError>> next_chunk(const rt::CancelToken* also = nullptr);
  // The rest of the body in one string: the task wakes once, at its end.
  // Past `limit` bytes the transfer ends with TooLarge.
  rt::Task<Expected<std::string, RequestError>> read_body(std::uint64_t limit, const rt::CancelToken* also = nullptr);

  // Aborts the transfer now; later reads fail with Cancelled.
  void cancel();

 private:
  friend class HttpClient;
  struct Reader;
  explicit Response(std::unique_ptr<Reader> r);
  std::unique_ptr<Reader> r_;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options);
  ~HttpClient();  // ends every transfer still running (their readers get Cancelled)
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request; the task resumes once the final response's status
  // and headers are in. Header names and values are checked before
  // anything is sent.
  rt::Task<Expected<Response, RequestError>> send(Request request);

  struct Engine;

 private:
  std::shared_ptr<Engine> engine_;
};

// The API client, created on first use; every later call returns it.
HttpClient& shared_http_client();
// The policy client (same_origin_redirects), created on first use.
HttpClient& policy_http_client();

}  // namespace nuvra::http
