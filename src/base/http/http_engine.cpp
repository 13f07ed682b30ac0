// The engine: one multi handle, its connection cache, the commands (start,
// abort, resume) that callers post to it, and the client's own thread that
// drives every transfer and resumes the tasks waiting on them.
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/http/http_internal.h"

namespace nuvra::http {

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
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event wake_event{};
  wake_event.events = EPOLLIN;
  wake_event.data.fd = wake_;
  if (epoll_ < 0 || wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake_event) != 0) {
    init_error = std::string("HTTP client: cannot watch its sockets: ") + std::strerror(errno);
    return;
  }
  // libcurl says which sockets to watch and when its timer is due; only the
  // sockets that are ready cost work, however many transfers wait.
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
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
  if (wake_ >= 0) ::close(wake_);
  if (epoll_ >= 0) ::close(epoll_);
}

namespace {

void wake_thread(int eventfd) {
  const std::uint64_t one = 1;
  // A full counter already wakes the thread: the write may fail then.
  [[maybe_unused]] auto n = ::write(eventfd, &one, sizeof one);
}

}  // namespace

bool HttpClient::Engine::post(Op op, std::shared_ptr<Transfer> t) {
  {
    std::lock_guard lk(mu_);
    if (stopping_ || !init_error.empty()) return false;
    commands_.emplace_back(op, std::move(t));
  }
  wake_thread(wake_);
  return true;
}

void HttpClient::Engine::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  if (wake_ >= 0) wake_thread(wake_);
  if (thread_.joinable()) thread_.join();
}

int HttpClient::Engine::on_socket(CURL*, curl_socket_t s, int what, void* engine, void* socketp) {
  auto* self = static_cast<Engine*>(engine);
  if (what == CURL_POLL_REMOVE) {
    // The socket may be closed already: then the kernel dropped it itself.
    ::epoll_ctl(self->epoll_, EPOLL_CTL_DEL, s, nullptr);
    curl_multi_assign(self->multi_, s, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
  ev.data.fd = s;
  if (socketp) {
    ::epoll_ctl(self->epoll_, EPOLL_CTL_MOD, s, &ev);
  } else if (::epoll_ctl(self->epoll_, EPOLL_CTL_ADD, s, &ev) == 0) {
    curl_multi_assign(self->multi_, s, self);  // marks it watched
  }
  return 0;
}

int HttpClient::Engine::on_timer(CURLM*, long timeout_ms, void* engine) {
  auto* self = static_cast<Engine*>(engine);
  if (timeout_ms < 0) {
    self->timer_.reset();
  } else {
    self->timer_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

// How long the thread may sleep: until libcurl's timer, else until woken
// (an idle client never wakes).
int HttpClient::Engine::wait_ms() const {
  if (!timer_) return -1;
  const auto left = *timer_ - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Rounded up: waking a little early would only come back here.
  return int(std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 60000));
}

void HttpClient::Engine::turn(int ready) {
  int running = 0;
  for (int i = 0; i < ready; ++i) {
    const epoll_event& ev = events_[std::size_t(i)];
    if (ev.data.fd == wake_) {
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
      continue;
    }
    int mask = 0;
    if (ev.events & EPOLLIN) mask |= CURL_CSELECT_IN;
    if (ev.events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
    if (ev.events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
    curl_multi_socket_action(multi_, ev.data.fd, mask, &running);
  }
  drain_commands();
  // Starting, pausing and resuming set the timer to now: it runs this round.
  if (timer_ && wait_ms() == 0) {
    timer_.reset();
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg == CURLMSG_DONE) on_done(msg->easy_handle, msg->data.result);
  }
  wake_readers();
}

// After a round with news the thread looks again for a moment before it
// sleeps: a request's answer on loopback, or the next command, comes within
// it more often than not, and is then taken with no wake-up.
constexpr auto kSpin = std::chrono::microseconds(300);

void HttpClient::Engine::run() {
  auto spin_until = std::chrono::steady_clock::time_point{};
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) break;
    }
    const bool spin = std::chrono::steady_clock::now() < spin_until;
    const int ready = ::epoll_wait(epoll_, events_.data(), int(events_.size()), spin ? 0 : wait_ms());
    if (ready <= 0 && spin && wait_ms() != 0) {
      sched_yield();  // nothing yet, and no timer due: look again
      continue;
    }
    turn(ready < 0 ? 0 : ready);
    if (ready > 0) spin_until = std::chrono::steady_clock::now() + kSpin;
  }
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
    waiter = std::move(t.waiter);
  }
  if (waiter) waiter.resume();
}

void mark_moved(Transfer& t) {
  if (t.listed || !t.moved) return;
  t.listed = true;
  t.moved->push_back(t.shared_from_this());
}

void HttpClient::Engine::wake_readers() {
  for (auto& t : moved_) {
    t->listed = false;
    wake_waiter(*t);
  }
  moved_.clear();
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
  t->moved = &moved_;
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

}  // namespace nuvra::http
