// The caller's side of the HTTP client: send(), the Response reader, header
// checks, and the two shared clients.
#include "base/http/http_client.h"

#include <cstdlib>

#include "base/http/http_internal.h"
#include "runtime/secret.h"
#include "runtime/text.h"

namespace nuvra::http {

namespace {

std::uint16_t port_of(const url::Url& u) {
  if (u.port) return *u.port;
  return url::default_port(u.scheme).value_or(0);
}

bool same_origin(const url::Url& a, const url::Url& b) {
  return a.scheme == b.scheme && a.host == b.host && port_of(a) == port_of(b);
}

RequestError cancelled_error() { return RequestError{ErrorKind::Cancelled, "the request was cancelled", 0}; }

// Asks the engine to stop the transfer, then wakes the task waiting on it:
// in that order, a request its caller starts next is started after the stop
// (and may use the descriptor it frees).
void abort_transfer(const std::shared_ptr<HttpClient::Engine>& engine, const std::shared_ptr<Transfer>& t) {
  t->abort.store(true);
  // A stopped engine takes no more work and will not finish this transfer, so it is finished here
  // with Cancelled and the waiter still finds an end.
  if (!engine->post(HttpClient::Engine::Op::Abort, t)) complete_transfer(*t, cancelled_error());
  wake_waiter(*t);
}

}  // namespace

// ---- Response ----------------------------------------------------------------

struct Response::Reader {
  // Shared, so the engine object outlives its HttpClient while a Response can still post to it.
  std::shared_ptr<HttpClient::Engine> engine;
  std::shared_ptr<Transfer> t;
  rt::CancelRegistration on_token;  // the request's token aborts the transfer
};

Response::Response(std::unique_ptr<Reader> r) : r_(std::move(r)) {}
Response::Response(Response&&) noexcept = default;
// The transfer held so far is aborted before the new one takes its place; a defaulted move would
// drop its Reader without an abort. Moving onto itself must not abort, hence the check.
Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    cancel();
    r_ = std::move(o.r_);
  }
  return *this;
}
Response::~Response() { cancel(); }

std::uint16_t Response::status() const { return r_->t->status; }
const rt::Headers& Response::headers() const { return r_->t->headers; }
std::optional<std::uint64_t> Response::content_length() const { return r_->t->length; }

// r_ stays in place, so status() and headers() still answer afterwards. finished is read under mu,
// which is released before abort_transfer, as that may complete the transfer itself.
void Response::cancel() {
  if (!r_) return;
  r_->on_token.reset();
  bool done;
  {
    std::lock_guard lk(r_->t->mu);
    done = r_->t->finished;
  }
  if (!done) abort_transfer(r_->engine, r_->t);
}

rt::Task<Expected<std::optional<std::string>, RequestError>> Response::next_chunk(const rt::CancelToken* also) {
  if (!r_) co_return make_unexpected(cancelled_error());
  Transfer& t = *r_->t;
  rt::CancelRegistration wake;
  if (also) wake = also->on_cancel([tp = r_->t.get()] { wake_waiter(*tp); });
  const std::optional<rt::CancelToken>& token = t.req.cancel;
  auto cancelled = [&] { return t.abort.load() || (token && token->is_cancelled()) || (also && also->is_cancelled()); };
  co_await until(t, [&] { return !t.chunks.empty() || t.finished || cancelled(); });
  std::optional<std::string> chunk;
  bool resume = false;
  {
    // State is judged again under the lock, because a token may fire after the wait ended.
    // Cancellation wins over buffered chunks, and mu is released before cancel(), which locks it
    // itself.
    std::unique_lock lk(t.mu);
    if (cancelled()) {
      lk.unlock();
      wake.reset();
      cancel();
      co_return make_unexpected(cancelled_error());
    }
    // Buffered chunks go out before an error, so the reader gets what arrived ahead of a failure.
    // With neither left, chunk stays empty, which marks the end of the body.
    if (!t.chunks.empty()) {
      chunk = std::move(t.chunks.front());
      t.chunks.pop_front();
      t.buffered -= chunk->size();
      // resume_asked keeps further reads from posting Resume again while paused is still set.
      if (t.paused && !t.resume_asked && t.buffered < kResumeBelow) {
        t.resume_asked = true;
        resume = true;
      }
    } else if (t.error) {
      co_return make_unexpected(*t.error);
    }
  }
  if (resume) r_->engine->post(HttpClient::Engine::Op::Resume, r_->t);
  co_return chunk;
}

rt::Task<Expected<std::string, RequestError>> Response::read_body(std::uint64_t limit, const rt::CancelToken* also) {
  if (!r_) co_return make_unexpected(cancelled_error());
  Transfer& t = *r_->t;
  rt::CancelRegistration wake;
  if (also) wake = also->on_cancel([tp = r_->t.get()] { wake_waiter(*tp); });
  const std::optional<rt::CancelToken>& token = t.req.cancel;
  auto cancelled = [&] { return t.abort.load() || (token && token->is_cancelled()) || (also && also->is_cancelled()); };
  bool resume = false;
  bool too_large = false;
  {
    // What arrived so far moves into one string of the announced size; the
    // rest is appended as it comes, with no wake until the end.
    std::lock_guard lk(t.mu);
    std::string body;
    if (t.length) body.reserve(std::min(*t.length, limit));
    for (auto& c : t.chunks) {
      // Tested before appending, and a body of exactly limit bytes passes: with limit 10, chunks
      // of 6 and 4 bytes fit, and one more byte does not.
      if (body.size() + c.size() > limit) {
        too_large = true;
        break;
      }
      body += c;
    }
    t.chunks.clear();
    t.buffered = 0;
    // Handed over in the same locked section that empties chunks, so no piece can slip in between
    // and be lost.
    t.gathered = std::move(body);
    t.gather_limit = limit;
    if (t.paused && !t.resume_asked) {
      t.resume_asked = true;
      resume = true;
    }
  }
  if (too_large) {
    wake.reset();
    cancel();
    co_return make_unexpected(RequestError{ErrorKind::TooLarge, "the body is larger than its limit", 0});
  }
  if (resume) r_->engine->post(HttpClient::Engine::Op::Resume, r_->t);
  co_await until(t, [&] { return t.finished || cancelled(); });
  std::unique_lock lk(t.mu);
  if (cancelled()) {
    lk.unlock();
    wake.reset();
    cancel();
    co_return make_unexpected(cancelled_error());
  }
  if (t.error) co_return make_unexpected(*t.error);
  co_return std::move(t.gathered);
}

// ---- HttpClient --------------------------------------------------------------

HttpClient::HttpClient(ClientOptions options) : engine_(std::make_shared<Engine>(std::move(options))) {}

// Stopping is explicit because Responses may still share the engine, and giving up engine_ alone
// would not end it.
HttpClient::~HttpClient() { engine_->stop(); }

rt::Task<Expected<Response, RequestError>> HttpClient::send(Request request) {
  if (!engine_->init_error.empty()) {
    co_return make_unexpected(RequestError{ErrorKind::InvalidRequest, engine_->init_error, 0});
  }
  if (!rt::is_http_token(request.method)) {
    co_return make_unexpected(RequestError{ErrorKind::InvalidRequest, "invalid HTTP method", 0});
  }
  if (request.url.scheme != "http" && request.url.scheme != "https") {
    co_return make_unexpected(RequestError{ErrorKind::InvalidRequest, "URL scheme is not http or https", 0});
  }
  for (const auto& [name, value] : request.headers) {
    if (!rt::is_http_token(name))
      co_return make_unexpected(RequestError{ErrorKind::InvalidRequest, "invalid header name", 0});
    if (!rt::is_http_field_value(value)) {
      co_return make_unexpected(RequestError{ErrorKind::InvalidRequest, "invalid header value", 0});
    }
  }
  // Calling an empty std::function throws, so a body without a reader is refused before the
  // transfer starts.
  if (auto* reader = std::get_if<BodyReader>(&request.body); reader && !reader->read) {
    co_return make_unexpected(RequestError{ErrorKind::InvalidRequest, "the request body has no reader", 0});
  }

  auto t = std::make_shared<Transfer>();
  // Copied before the request is moved away; same_origin_redirects measures each target against
  // this first entry.
  t->visited.push_back(request.url);
  t->req = std::move(request);
  auto reader = std::make_unique<Response::Reader>();
  reader->engine = engine_;
  reader->t = t;
  if (t->req.cancel) {
    // Weak pointers, because the token belongs to the transfer's own request: a strong one could
    // keep a dropped transfer alive through that token.
    reader->on_token =
        t->req.cancel->on_cancel([weak_t = std::weak_ptr<Transfer>(t), weak_e = std::weak_ptr<Engine>(engine_)] {
          auto tt = weak_t.lock();
          auto ee = weak_e.lock();
          if (!tt) return;
          tt->abort.store(true);
          if (ee) ee->post(Engine::Op::Abort, tt);  // before the wake, as abort_transfer does
          wake_waiter(*tt);
        });
  }
  if (!engine_->post(Engine::Op::Start, t)) {
    co_return make_unexpected(RequestError{ErrorKind::InvalidRequest, "HTTP client: stopped", 0});
  }
  co_await until(*t, [&] { return t->head_ready || t->finished || t->abort.load(); });
  std::unique_lock lk(t->mu);
  // A cancel counts here only while the head is missing. Once it is ready the Response is handed
  // out, and its next read reports the cancel.
  if (t->abort.load() && !t->head_ready) {
    lk.unlock();
    Response dropped(std::move(reader));  // aborts the transfer
    co_return make_unexpected(cancelled_error());
  }
  if (!t->head_ready) {
    RequestError e = t->error.value_or(RequestError{ErrorKind::Transport, "the connection closed", 0});
    lk.unlock();
    co_return make_unexpected(std::move(e));
  }
  lk.unlock();
  co_return Response(std::move(reader));
}

// ---- redirects -----------------------------------------------------------------

void drop_credentials_across_origins(Request& req, const url::Url& from, const url::Url& to) {
  if (same_origin(from, to)) return;
  // The fields leave the request itself, so they stay away on later hops, even back to the first
  // origin. Values are wiped first, since erasing alone could leave their bytes in memory.
  std::erase_if(req.headers, [](rt::Header& h) {
    for (const char* name : {"authorization", "cookie", "proxy-authorization"}) {
      if (rt::ascii_iequals(h.name, name)) {
        rt::wipe_secret(h.value);
        return true;
      }
    }
    return false;
  });
}

// ---- the shared clients --------------------------------------------------------

Expected<void, std::string> same_origin_redirects(const url::Url& target, const std::vector<url::Url>& visited) {
  // visited holds the URLs requested so far: 1 at the first redirect, 3 at the third, and 4 at the
  // fourth, which is refused. An empty list is refused before front() is reached.
  const std::size_t n = visited.size();
  if (n >= 1 && n <= 3 && same_origin(target, visited.front())) return {};
  return make_unexpected(std::string("redirect refused"));
}

LowSpeedLimit stall_limit() {
  LowSpeedLimit rule{1024, kStallWindow};
  if (const char* text = std::getenv("NUVRA_HTTP_STALL_SECONDS"); text && *text) {
    char* end = nullptr;
    long seconds = std::strtol(text, &end, 10);
    // The whole text must be a number in range: "90" gives 90 s, while "60s", "0" and "3601" leave
    // the window at 60 s.
    if (*end == 0 && seconds >= 1 && seconds <= 3600) rule.window = std::chrono::seconds(seconds);
  }
  return rule;
}

HttpClient& shared_http_client() {
  // Never destroyed: requests may still run while the process exits.
  static HttpClient* client = new HttpClient(
      ClientOptions{"nuvra-http-api", std::chrono::seconds(20), std::chrono::seconds(30), RedirectRule{}});
  return *client;
}

HttpClient& policy_http_client() {
  // stall_limit() runs once, at the first call, so a later change of the environment has no effect
  // on this client.
  static HttpClient* client = new HttpClient(ClientOptions{"nuvra-http-pol", std::chrono::seconds(20), std::nullopt,
                                                           RedirectRule(same_origin_redirects), stall_limit()});
  return *client;
}

}  // namespace nuvra::http
