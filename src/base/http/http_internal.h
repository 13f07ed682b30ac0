// Inside the HTTP client: one Transfer per request, shared between the task
// that awaits it (send, next_chunk, read_body) and the client's own thread,
// which alone drives the multi handle and touches libcurl handles and the
// driver's fields below. A task that waits leaves a Resumer in its Transfer;
// the driver resumes it, on the task pool, once the transfer moved.
#pragma once

#ifndef NUVRA_BUILDING_HTTP
#error "base/http/http_internal.h is private to nuvra_http"
#endif

#include <curl/curl.h>
#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <coroutine>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/http/http_client.h"
#include "runtime/task.h"

namespace nuvra::http {

// Unread body bytes above which a transfer pauses, and below which it resumes.
inline constexpr std::size_t kPauseAbove = 1 << 20;
inline constexpr std::size_t kResumeBelow = 256 << 10;

struct Transfer : std::enable_shared_from_this<Transfer> {
  // ---- set before start; afterwards only the driver changes them
  Request req;
  std::vector<url::Url> visited;  // the first URL first; the current one last

  // ---- the driver's own
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  rt::Headers collecting;  // headers of the response being received
  bool head_published = false;
  std::optional<url::Url> follow_to;  // set when a redirect is to be followed
  long follow_status = 0;             // the status of that redirect answer
  std::optional<RequestError> fail;   // set by a callback that stopped the transfer
  std::uint64_t last_progress = ~std::uint64_t(0);
  const RedirectRule* redirects = nullptr;  // the client's rule; null: never follow
  // The driver's list of transfers whose reader is to be woken after this
  // round (so a round costs the transfers that moved, not all of them).
  std::vector<std::shared_ptr<Transfer>>* moved = nullptr;
  bool listed = false;

  // ---- shared, under mu
  std::mutex mu;
  rt::Resumer waiter;  // the task waiting on this transfer, if any
  bool head_ready = false;
  std::uint16_t status = 0;
  rt::Headers headers;
  std::optional<std::uint64_t> length;
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  bool paused = false;
  bool resume_asked = false;
  bool finished = false;
  std::optional<RequestError> error;
  // read_body: the body is gathered here, up to the limit, and the reader
  // is woken only at its end.
  std::optional<std::uint64_t> gather_limit;
  std::string gathered;

  // Set by any thread; callbacks see it and stop the transfer.
  std::atomic<bool> abort{false};
};

// One wait, in a task, for news of `t`: the driver, a cancel or a read's own
// token resumes it. Not suspended when `done()` (called with t.mu held)
// already holds; a wake may come before it does (see until()).
template <class Done>
struct TransferWait {
  Transfer& t;
  Done done;
  bool await_ready() {
    std::lock_guard lk(t.mu);
    return done();
  }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) {
    std::lock_guard lk(t.mu);
    if (done()) return false;
    t.waiter = rt::Resumer(h);
    return true;
  }
  void await_resume() const noexcept {}
};

// Waits until `done()` (called with t.mu held) holds.
template <class Done>
rt::Task<void> until(Transfer& t, Done done) {
  for (;;) {
    co_await TransferWait<Done&>{t, done};
    std::lock_guard lk(t.mu);
    if (done()) co_return;
  }
}

// Resumes the task waiting on `t`, if one is.
void wake_waiter(Transfer& t);

// A callback's news for the reader (the driver's thread, t.mu held): the
// reader is woken once after this round of libcurl work.
void mark_moved(Transfer& t);

struct HttpClient::Engine : std::enable_shared_from_this<HttpClient::Engine> {
  explicit Engine(ClientOptions o);
  ~Engine();

  enum class Op { Start, Abort, Resume };
  // False when the engine has stopped (nothing will run the command). The
  // client's thread is woken to run it.
  bool post(Op op, std::shared_ptr<Transfer> t);
  void stop();

  ClientOptions opts;
  std::string init_error;  // non-empty: the client could not be created

 private:
  using Command = std::pair<Op, std::shared_ptr<Transfer>>;

  void run();
  // One round: libcurl's work on the sockets that are ready (and its timer,
  // when due), the posted commands, the finished transfers, then one wake per
  // reader whose transfer moved.
  void turn(int ready);
  void drain_commands();
  // libcurl's socket and timer callbacks.
  static int on_socket(CURL* easy, curl_socket_t s, int what, void* engine, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* engine);
  int wait_ms() const;
  void start(const std::shared_ptr<Transfer>& t);
  void finish(const std::shared_ptr<Transfer>& t, CURLcode rc);
  // `recycle`: the handle ended cleanly and may serve a later request.
  void detach(const std::shared_ptr<Transfer>& t, bool recycle = false);
  void on_done(CURL* easy, CURLcode rc);
  void follow_redirect(const std::shared_ptr<Transfer>& t);
  void wake_readers();
  void end_everything();

  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  int epoll_ = -1;  // the sockets libcurl watches, and wake_
  int wake_ = -1;   // an eventfd: posted commands and the stop
  std::thread thread_;

  // ---- under mu_
  std::mutex mu_;
  std::vector<Command> commands_;
  bool stopping_ = false;

  // ---- the client thread's
  std::vector<Command> batch_;
  std::vector<std::shared_ptr<Transfer>> moved_;
  std::array<epoll_event, 256> events_{};
  // When libcurl wants its timer run; none: nothing waits on a time.
  std::optional<std::chrono::steady_clock::time_point> timer_;
  std::vector<CURL*> spare_;  // reset easy handles of finished transfers
  std::map<CURL*, std::shared_ptr<Transfer>> active_;
};

// Sets up `t->easy` (a new handle, or the reset one already there) for
// `t->req` on this engine's options (http_easy.cpp).
// An error text when libcurl refuses an option.
Expected<void, std::string> configure_easy(Transfer& t, const ClientOptions& opts);
// Frees the transfer's header lines, a credential's overwritten first.
void free_header_list(Transfer& t);

// The RequestError for a libcurl result; `os_errno` is the system error
// behind it, if any (a connection that timed out in the kernel is a time-out).
RequestError error_from_curl(CURLcode rc, const char* errbuf, long os_errno = 0);

// A redirect from `from` to `to`: when the origin changes, the fields that
// carry credentials (authorization, cookie, proxy-authorization) leave the
// request, their values wiped, for the rest of its redirects (http_client.cpp).
void drop_credentials_across_origins(Request& req, const url::Url& from, const url::Url& to);

// Publishes the final outcome to the waiting reader.
void complete_transfer(Transfer& t, std::optional<RequestError> error);

}  // namespace nuvra::http
