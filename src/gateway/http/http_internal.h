// Inside the HTTP client: one Transfer per request, shared between the
// caller's thread (send, next_chunk) and whichever thread drives the multi
// handle. One thread at a time holds the Engine's turn and only it touches
// libcurl handles and the driver's fields below: a caller waiting on its
// transfer takes the turn when it is free (no thread hand-off for the common
// single request), else the client's own thread takes it whenever transfers
// run that nobody waits on. The turn changes hands under Engine::mu_.
#pragma once

#ifndef NUVRA_BUILDING_GATEWAY_HTTP
#error "gateway/http/http_internal.h is private to nuvra_gateway_http"
#endif

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "gateway/http/http_client.h"

namespace nuvra::gateway::http {

// Unread body bytes above which a transfer pauses, and below which it resumes.
inline constexpr std::size_t kPauseAbove = 1 << 20;
inline constexpr std::size_t kResumeBelow = 256 << 10;

struct Transfer {
  // ---- set before start; afterwards only the turn's holder changes them
  Request req;
  std::vector<url::Url> visited;  // the first URL first; the current one last

  // ---- the driver's own (only the thread holding the turn)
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

  // ---- shared, under mu
  std::mutex mu;
  std::condition_variable cv;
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
  // Set by the callbacks: the driver wakes the reader once after its turn of
  // libcurl work, so a small answer's head, body and end cost one wake.
  bool wake = false;

  // Set by any thread; callbacks see it and stop the transfer.
  std::atomic<bool> abort{false};
};

struct HttpClient::Engine : std::enable_shared_from_this<HttpClient::Engine> {
  explicit Engine(ClientOptions o);
  ~Engine();

  enum class Op { Start, Abort, Resume };
  // False when the engine has stopped (nothing will run the command). The
  // driver, if any, is woken to run it; `caller_drives`: the posting thread
  // awaits the transfer next and drives it itself, so an idle client thread
  // is left asleep.
  bool post(Op op, std::shared_ptr<Transfer> t, bool caller_drives = false);
  // Interrupts the driver's wait for network activity.
  void wake_driver() { curl_multi_wakeup(multi_); }
  void stop();

  // Returns once `done()` (called with t.mu held) is true. While no thread
  // holds the turn, this one takes it and drives the multi handle until then;
  // otherwise it sleeps on t.cv and the driver wakes it. A turn that ends with
  // transfers still running hands them to the client's thread, which then has
  // the next turn; `keep_own`: not for `t` alone (send() returning a head:
  // its caller reads the body next and drives it itself).
  template <class Done>
  void await(Transfer& t, Done done, bool keep_own = false) {
    for (;;) {
      {
        std::unique_lock lk(t.mu);
        if (done()) return;
      }
      if (!take_turn()) {
        std::unique_lock lk(t.mu);
        t.cv.wait(lk, done);
        return;
      }
      for (;;) {
        turn();
        {
          std::lock_guard lk(t.mu);
          if (done()) break;
        }
        if (!wait_for_activity()) break;
      }
      release_turn(keep_own ? &t : nullptr);
    }
  }

  ClientOptions opts;
  std::string init_error;  // non-empty: the client could not be created

 private:
  using Command = std::pair<Op, std::shared_ptr<Transfer>>;

  void run();
  bool take_turn();
  void release_turn(const Transfer* own);
  // One round of libcurl work: the posted commands, curl_multi_perform, the
  // finished transfers, then one wake per reader whose transfer moved.
  void turn();
  // Sleeps in curl_multi_poll; false when the client is stopping.
  bool wait_for_activity();
  void drain_commands();
  void start(const std::shared_ptr<Transfer>& t);
  void finish(const std::shared_ptr<Transfer>& t, CURLcode rc);
  // `recycle`: the handle ended cleanly and may serve a later request.
  void detach(const std::shared_ptr<Transfer>& t, bool recycle = false);
  void on_done(CURL* easy, CURLcode rc);
  void follow_redirect(const std::shared_ptr<Transfer>& t);
  void wake_readers();

  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::thread thread_;

  // ---- under mu_
  std::mutex mu_;
  std::condition_variable work_cv_;  // the client's thread waits here for work
  std::vector<Command> commands_;
  bool stopping_ = false;
  bool driving_ = false;     // some thread holds the turn
  bool unattended_ = false;  // handed to the client's thread: its turn is next

  // ---- the turn holder's
  std::vector<Command> batch_;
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

}  // namespace nuvra::gateway::http
