// The engine: one multi handle, its connection cache, the commands (start,
// abort, resume) that callers post to it, and the client's own thread that
// drives every transfer and resumes the tasks waiting on them.
#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <system_error>

#include "gateway/http/http_internal.h"

namespace nuvra::gateway::http {

namespace {

void init_curl_once() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

bool keeps_body(const std::string& method, long status) {
  if (status == 303) return false;
  if ((status == 301 || status == 302) && method == "POST") return false;
  return true;
}

}  // namespace

HttpClient::Engine::Engine(ClientOptions o) : opts(std::move(o)) {
  init_curl_once();
  multi_ = curl_multi_init();
  share_ = curl_share_init();
  if (!multi_ || !share_) {
    init_error = "HTTP client: libcurl could not be initialised";
    return;
  }
  // Only the client's thread uses the share, so it needs no lock functions.
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  try {
    thread_ = std::thread([this] {
      std::string name = opts.name.substr(0, 15);
      pthread_setname_np(pthread_self(), name.c_str());
      run();
    });
  } catch (const std::system_error& e) {
    // Its requests fail with this text rather than the program ending.
    init_error = std::string("HTTP client: its thread could not start: ") + e.what();
  }
}

HttpClient::Engine::~Engine() {
  stop();
  for (CURL* e : spare_) curl_easy_cleanup(e);
  if (multi_) curl_multi_cleanup(multi_);
  if (share_) curl_share_cleanup(share_);
}

bool HttpClient::Engine::post(Op op, std::shared_ptr<Transfer> t) {
  bool polling;
  {
    std::lock_guard lk(mu_);
    if (stopping_ || !init_error.empty()) return false;
    commands_.emplace_back(op, std::move(t));
    polling = polling_;
  }
  // A thread about to sleep in curl_multi_poll wakes from it at once.
  if (polling) {
    curl_multi_wakeup(multi_);
  } else {
    work_cv_.notify_one();
  }
  return true;
}

void HttpClient::Engine::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  if (multi_) curl_multi_wakeup(multi_);
  work_cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void HttpClient::Engine::turn() {
  drain_commands();
  int running = 0;
  curl_multi_perform(multi_, &running);
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg == CURLMSG_DONE) on_done(msg->easy_handle, msg->data.result);
  }
  wake_readers();
}

// While transfers run, the thread sleeps in curl_multi_poll (its sockets,
// libcurl's own timers, a wake-up); with none, on the condition variable, so
// an idle client never wakes.
void HttpClient::Engine::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    work_cv_.wait(lk, [&] { return stopping_ || !commands_.empty() || !active_.empty(); });
    if (stopping_) break;
    lk.unlock();
    turn();
    lk.lock();
    if (stopping_) break;
    if (active_.empty() || !commands_.empty()) continue;
    polling_ = true;
    lk.unlock();
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    lk.lock();
    polling_ = false;
  }
  lk.unlock();
  end_everything();
}

// Stopping: every transfer still here ends as cancelled.
void HttpClient::Engine::end_everything() {
  std::vector<Command> left;
  {
    std::lock_guard lk(mu_);
    left.swap(commands_);
  }
  for (auto& [op, t] : left) complete_transfer(*t, RequestError{ErrorKind::Cancelled, "the HTTP client stopped", 0});
  auto active = active_;
  for (auto& [easy, t] : active) {
    detach(t);
    complete_transfer(*t, RequestError{ErrorKind::Cancelled, "the HTTP client stopped", 0});
  }
}

void wake_waiter(Transfer& t) {
  rt::Resumer waiter;
  {
    std::lock_guard lk(t.mu);
    t.wake = false;
    waiter = std::move(t.waiter);
  }
  if (waiter) waiter.resume();
}

void HttpClient::Engine::wake_readers() {
  for (auto& [easy, t] : active_) {
    bool wake;
    {
      std::lock_guard lk(t->mu);
      wake = t->wake;
    }
    if (wake) wake_waiter(*t);
  }
}

void HttpClient::Engine::drain_commands() {
  {
    std::lock_guard lk(mu_);
    if (commands_.empty()) return;
    batch_.swap(commands_);
  }
  for (auto& [op, t] : batch_) {
    switch (op) {
      case Op::Start:
        if (t->abort.load()) {
          complete_transfer(*t, RequestError{ErrorKind::Cancelled, "the request was cancelled", 0});
        } else {
          start(t);
        }
        break;
      case Op::Abort:
        if (t->easy) detach(t);
        complete_transfer(*t, RequestError{ErrorKind::Cancelled, "the request was cancelled", 0});
        break;
      case Op::Resume:
        if (t->easy) {
          {
            std::lock_guard lk(t->mu);
            t->paused = false;
            t->resume_asked = false;
          }
          curl_easy_pause(t->easy, CURLPAUSE_CONT);
        }
        break;
    }
  }
  batch_.clear();
}

void HttpClient::Engine::start(const std::shared_ptr<Transfer>& t) {
  if (!t->easy && !spare_.empty()) {
    t->easy = spare_.back();
    spare_.pop_back();
  }
  auto configured = configure_easy(*t, opts);
  if (configured) {
    curl_easy_setopt(t->easy, CURLOPT_SHARE, share_);
    if (curl_multi_add_handle(multi_, t->easy) == CURLM_OK) {
      active_[t->easy] = t;
      return;
    }
    configured = make_unexpected(std::string("cannot start the transfer"));
  }
  detach(t);
  complete_transfer(*t, RequestError{ErrorKind::InvalidRequest, configured.error(), 0});
}

void HttpClient::Engine::detach(const std::shared_ptr<Transfer>& t, bool recycle) {
  // A few handles are kept for reuse: a new one costs an allocation of its
  // state and buffers on every request.
  constexpr std::size_t kSpareHandles = 4;
  if (t->easy) {
    if (active_.erase(t->easy)) curl_multi_remove_handle(multi_, t->easy);
    if (recycle && spare_.size() < kSpareHandles) {
      curl_easy_reset(t->easy);
      spare_.push_back(t->easy);
    } else {
      curl_easy_cleanup(t->easy);
    }
    t->easy = nullptr;
  }
  if (t->header_list) free_header_list(*t);
}

void HttpClient::Engine::on_done(CURL* easy, CURLcode rc) {
  auto it = active_.find(easy);
  if (it == active_.end()) return;
  std::shared_ptr<Transfer> t = it->second;
  if (t->follow_to && !t->abort.load()) {
    follow_redirect(t);
    return;
  }
  finish(t, rc);
}

void HttpClient::Engine::follow_redirect(const std::shared_ptr<Transfer>& t) {
  url::Url target = std::move(*t->follow_to);
  const long status = t->follow_status;
  detach(t);
  if (!keeps_body(t->req.method, status)) {
    if (t->req.method != "HEAD") t->req.method = "GET";
    t->req.body = std::monostate{};
  } else if (auto* reader = std::get_if<BodyReader>(&t->req.body)) {
    if (!reader->rewind || !reader->rewind()) {
      complete_transfer(*t, RequestError{ErrorKind::RedirectRefused, "redirect refused", 0});
      return;
    }
  }
  drop_credentials_across_origins(t->req, t->visited.back(), target);
  t->visited.push_back(std::move(target));
  start(t);
}

namespace {

// Near the limit, or past it (the listing itself needs a descriptor): by the
// time a failure is looked at, the descriptor it lacked may have come free.
bool out_of_descriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return errno == EMFILE || errno == ENFILE;
  rlim_t open = 0;
  while (::readdir(dir)) ++open;
  ::closedir(dir);
  return open + 8 >= limit.rlim_cur;  // "." and ".." and a few freed since
}

// Once a minute at most: the page sees each failed call as a network error.
void say_out_of_descriptors() {
  static std::atomic<std::int64_t> last{std::numeric_limits<std::int64_t>::min() / 2};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t seen = last.load();
  if (now - seen < 60 || !last.compare_exchange_strong(seen, now)) return;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  std::fprintf(stderr, "[nuvra http] no file descriptor left for a connection (the limit is %llu)\n",
               static_cast<unsigned long long>(limit.rlim_cur));
  std::fflush(stderr);
}

}  // namespace

void HttpClient::Engine::finish(const std::shared_ptr<Transfer>& t, CURLcode rc) {
  std::optional<RequestError> error;
  if (t->abort.load()) {
    error = RequestError{ErrorKind::Cancelled, "the request was cancelled", 0};
  } else if (t->fail) {
    error = std::move(t->fail);
  } else if (rc != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &os_errno);
    // Which file libcurl failed to open (a socket, the CA file) varies, and
    // not every failure carries the errno.
    if (os_errno != EMFILE && os_errno != ENFILE && out_of_descriptors()) os_errno = EMFILE;
    error = error_from_curl(rc, t->errbuf, os_errno);
    if (os_errno == EMFILE || os_errno == ENFILE) say_out_of_descriptors();
  } else if (!t->head_published) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    std::lock_guard lk(t->mu);
    t->status = static_cast<std::uint16_t>(code);
    t->headers = std::move(t->collecting);
    t->head_ready = true;
  }
  detach(t, /*recycle=*/!error);
  complete_transfer(*t, std::move(error));
}

}  // namespace nuvra::gateway::http
