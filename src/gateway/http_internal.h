// Inside the HTTP client: one Transfer per request, shared between the
// caller's thread (send, next_chunk) and the client's thread (the Engine
// that drives the multi handle). Only the Engine touches libcurl handles.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "gateway/http_client.h"

namespace nuvra::gateway::http {

// Unread body bytes above which a transfer pauses, and below which it resumes.
inline constexpr std::size_t kPauseAbove = 1 << 20;
inline constexpr std::size_t kResumeBelow = 256 << 10;

struct Transfer {
  // ---- set before start; afterwards only the Engine changes them
  Request req;
  std::vector<url::Url> visited;  // the first URL first; the current one last

  // ---- the Engine's own (client thread only)
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  HeaderList collecting;              // headers of the response being received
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
  HeaderList headers;
  std::optional<std::uint64_t> length;
  url::Url final_url;
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  bool paused = false;
  bool resume_asked = false;
  bool finished = false;
  std::optional<RequestError> error;
  // Set by the callbacks: the Engine wakes the reader once after its turn of
  // libcurl work, so a small answer's head, body and end cost one wake.
  bool wake = false;

  // Set by any thread; callbacks see it and stop the transfer.
  std::atomic<bool> abort{false};
};

struct HttpClient::Engine : std::enable_shared_from_this<HttpClient::Engine> {
  explicit Engine(ClientOptions o);
  ~Engine();

  enum class Op { Start, Abort, Resume };
  // False when the engine has stopped (nothing will run the command).
  bool post(Op op, std::shared_ptr<Transfer> t);
  void stop();

  ClientOptions opts;
  std::string init_error;  // non-empty: the client could not be created

 private:
  void run();
  void drain_commands();
  void start(const std::shared_ptr<Transfer>& t);
  void finish(const std::shared_ptr<Transfer>& t, CURLcode rc);
  void detach(const std::shared_ptr<Transfer>& t);
  void on_done(CURL* easy, CURLcode rc);
  void follow_redirect(const std::shared_ptr<Transfer>& t);
  void wake_readers();

  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::deque<std::pair<Op, std::shared_ptr<Transfer>>> commands_;
  bool stopping_ = false;
  std::map<CURL*, std::shared_ptr<Transfer>> active_;
};

// Sets up `t->easy` for `t->req` on this engine's options (http_easy.cpp).
// An error text when libcurl refuses an option.
Expected<void, std::string> configure_easy(Transfer& t, const ClientOptions& opts);

// The RequestError for a libcurl result; `os_errno` is the system error
// behind it, if any (a connection that timed out in the kernel is a time-out).
RequestError error_from_curl(CURLcode rc, const char* errbuf, long os_errno = 0);

// Publishes the final outcome to the waiting reader.
void complete_transfer(Transfer& t, std::optional<RequestError> error);

}  // namespace nuvra::gateway::http
