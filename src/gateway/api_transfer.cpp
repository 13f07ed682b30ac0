/*
 * Runs HTTP requests on one background libcurl thread and hands the answers to callers that block
 * for them. start fills a State with a curl handle and posts it to the Engine; from then on the
 * transfer thread drives the handle, and its callbacks store head and body under the State's
 * mutex. wait_head and then next_chunk take them out, woken through the condition variable. Orders
 * to resume or drop a transfer go back through the Engine's queue, because a multi handle must not
 * be used by two threads at once.
 */
#include "gateway/api_transfer.h"

#include <curl/curl.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "gateway/utf8.h"

namespace nuvra::gateway {

namespace {

// A consumer that falls this far behind pauses the transfer.
constexpr std::size_t kHighWaterBytes = 1u << 20;

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool has_header(const fw::Headers& h, std::string_view name) {
  for (const auto& x : h) {
    if (same_name(x.name, name)) return true;
  }
  return false;
}

// The cast matters: where char is signed, bytes from 0x80 up would be negative and fail the 0x20
// test. CR and LF are refused, so a value cannot end its header line early.
bool value_sendable(std::string_view v) {
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
  }
  return true;
}

// Line ends are cut only at the back, blanks and tabs at both ends.
std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  return v;
}

}  // namespace

// Held by shared pointers in the ApiTransfer, in queued operations and in the Engine's live_ map.
// It therefore outlasts the ApiTransfer for as long as curl may still call back with its raw
// address.
struct ApiTransfer::State {
  // Set up before the transfer starts; owned by the transfer thread after.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string body;
  std::string url;
  std::uint16_t parsing_status = 0;
  fw::Headers parsing_headers;

  // Shared with the consumer.
  std::mutex mu;
  std::condition_variable cv;
  bool head_ready = false;
  TransferHead head;
  std::string data;  // arrived, not yet taken
  bool paused = false;
  bool unpause_requested = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  bool abandoned = false;

  // The easy handle goes first because it still refers to the header list. By now it must be out
  // of the multi handle.
  ~State() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }
};

namespace {

using StatePtr = std::shared_ptr<ApiTransfer::State>;

// The API client's transfer thread: one multi handle (and so one connection
// pool) for every API request of the run.
class Engine {
 public:
  static Engine& instance() {
    // Never deleted, so the detached thread cannot outlive the object it works on.
    static Engine* e = new Engine();  // lives for the whole run
    return *e;
  }

  enum class Op { Add, Remove, Unpause };
  void post(Op op, StatePtr s) {
    {
      std::lock_guard lk(mu_);
      ops_.emplace_back(op, std::move(s));
    }
    // curl_multi_wakeup is the one multi call that may come from another thread. If it lands
    // before the poll starts, that poll returns at once, so a new operation does not sit out the
    // wait.
    curl_multi_wakeup(multi_);
  }

 private:
  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    // The thread starts last, once multi_ is ready for it.
    std::thread([this] { run(); }).detach();
  }

  void run() {
    for (;;) {
      std::vector<std::pair<Op, StatePtr>> ops;
      {
        std::lock_guard lk(mu_);
        // Swapping the queue out keeps the lock short, and callers can post while the operations
        // are applied.
        ops.swap(ops_);
      }
      for (auto& [op, s] : ops) apply(op, s);
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        // Both values are copied into the call, since removing the handle in finish makes the
        // message m invalid.
        finish(m->easy_handle, m->data.result);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  void apply(Op op, const StatePtr& s) {
    switch (op) {
      case Op::Add:
        // The map entry keeps the State alive while curl holds a plain pointer to it.
        live_[s->easy] = s;
        curl_multi_add_handle(multi_, s->easy);
        break;
      case Op::Remove:
        // The transfer may have finished between the post and this point; finish has then already
        // taken the handle out.
        if (live_.count(s->easy)) {
          curl_multi_remove_handle(multi_, s->easy);
          live_.erase(s->easy);
        }
        break;
      case Op::Unpause:
        if (live_.count(s->easy)) {
          {
            // The lock must be released before curl_easy_pause, which can call on_write at once,
            // and that takes the same mutex. The flags are cleared first so that a new pause set
            // during the call is not overwritten.
            std::lock_guard lk(s->mu);
            s->paused = false;
            s->unpause_requested = false;
          }
          curl_easy_pause(s->easy, CURLPAUSE_CONT);
        }
        break;
    }
  }

  void finish(CURL* easy, CURLcode code) {
    auto it = live_.find(easy);
    if (it == live_.end()) return;
    // This copy keeps the State alive after the map entry is erased. It is declared before the
    // lock, so the mutex is released before the State can be destroyed.
    StatePtr s = it->second;
    live_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    std::lock_guard lk(s->mu);
    s->done = true;
    s->result = code;
    s->cv.notify_all();
  }

  CURLM* multi_ = nullptr;
  std::mutex mu_;
  std::vector<std::pair<Op, StatePtr>> ops_;
  std::map<CURL*, StatePtr> live_;  // transfer thread only
};

// Called once per header line on the transfer thread. It returns the full length even for lines it
// skips, since any other count makes curl fail the transfer.
std::size_t on_header(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* s = static_cast<ApiTransfer::State*>(ud);
  const std::size_t len = size * n;
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  {
    std::lock_guard lk(s->mu);
    if (s->head_ready) return len;  // trailers
  }
  // A status line starts a new block, so headers gathered from an interim answer are thrown away.
  if (line.substr(0, 5) == "HTTP/") {
    s->parsing_status = 0;
    s->parsing_headers.clear();
    auto sp = line.find(' ');
    // Requires three characters after the space. In "HTTP/1.1 200" the space is at 8 and the size
    // is 12, which just fits; a non-digit leaves the status at 0.
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return len;
        code = code * 10 + (line[i] - '0');
      }
      s->parsing_status = std::uint16_t(code);
    }
    return len;
  }
  // An empty line closes the header block. Status 101 is let through as a head, unlike the other
  // 1xx answers.
  if (line.empty()) {
    // An interim answer (100 Continue, 103 Early Hints) is not the head.
    if (s->parsing_status >= 100 && s->parsing_status < 200 && s->parsing_status != 101) return len;
    std::lock_guard lk(s->mu);
    s->head = TransferHead{s->parsing_status, std::move(s->parsing_headers)};
    s->head_ready = true;
    s->cv.notify_all();
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !s->parsing_headers.empty()) {
    // A folded line joins the previous value with one space: "a" followed by "  b" gives "a b".
    s->parsing_headers.back().value += " " + std::string(trim_ows(line));  // obsolete line folding
    return len;
  }
  // Splits at the first colon, so later ones stay in the value. Repeated names are kept as
  // separate entries.
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  s->parsing_headers.push_back({std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return len;
}

std::size_t on_write(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* s = static_cast<ApiTransfer::State*>(ud);
  const std::size_t len = size * n;
  std::lock_guard lk(s->mu);
  if (s->abandoned) return 0;  // ends the transfer
  // The test comes before the append, so the buffer can pass the mark by one piece: with 1,048,575
  // bytes held, 16,384 more are still taken. On a pause curl keeps the refused piece and delivers
  // it again after the resume.
  if (s->data.size() >= kHighWaterBytes) {
    s->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  s->data.append(p, len);
  s->cv.notify_all();
  return len;
}

// Wakes the consumer's wait when the token fires.
rt::CancelRegistration wake_on_cancel(const rt::CancelToken* token, const std::shared_ptr<ApiTransfer::State>& s) {
  if (!token) return {};
  // A weak pointer, so that a registration does not keep the State alive.
  std::weak_ptr<ApiTransfer::State> weak = s;
  return token->on_cancel([weak] {
    if (auto st = weak.lock()) {
      // Taking the mutex before notifying closes the gap between a waiter's check of the token and
      // its sleep; otherwise the wake could be lost there.
      std::lock_guard lk(st->mu);
      st->cv.notify_all();
    }
  });
}

}  // namespace

std::string TransferFailure::text() const {
  switch (stage) {
    case Stage::Build: return "builder error";
    case Stage::Send: return "error sending request for url (" + url + ")";
    case Stage::Body: return "error decoding response body";
  }
  return "error sending request";
}

bool TransferFailure::timed_out() const { return curl_code == CURLE_OPERATION_TIMEDOUT; }

// Only the curl code is looked at, not the stage: everything but a timeout is reported as network.
fw::CommandError classify_transfer_error(const TransferFailure& f) {
  if (f.timed_out()) return fw::CommandError::make("timeout", "the request timed out");
  return fw::CommandError::make("network", "could not reach the server");
}

fw::CommandError classify_read_failure(const ReadFailure& f) {
  if (f.transfer) return classify_transfer_error(*f.transfer);
  return fw::CommandError::make("too_large", "larger than " + std::to_string(f.limit) + " bytes");
}

Expected<std::unique_ptr<ApiTransfer>, TransferFailure> ApiTransfer::start(const ApiRequest& req) {
  url::Url target = req.url;
  // A fragment is not part of an HTTP request. The URL kept for failure texts comes from req.url
  // and still has it.
  target.fragment.reset();
  auto s = std::make_shared<State>();
  s->url = req.url.href();
  for (const auto& h : req.headers) {
    if (!value_sendable(h.value)) return make_unexpected(TransferFailure{TransferFailure::Stage::Build, 0, s->url});
  }
  Engine::instance();  // curl_global_init before the first easy handle
  s->easy = curl_easy_init();
  if (!s->easy) return make_unexpected(TransferFailure{TransferFailure::Stage::Send, CURLE_FAILED_INIT, s->url});
  CURL* e = s->easy;
  const std::string href = target.href();
  curl_easy_setopt(e, CURLOPT_URL, href.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 20000L);
  // Keeps curl from using signals, which suit a process with several threads badly.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  // Without this, a proxy's answer to CONNECT would reach on_header and be taken for the head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(e, CURLOPT_CAINFO, ca);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(e, CURLOPT_CAPATH, dir);

  for (const auto& h : req.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    s->header_list = curl_slist_append(s->header_list, line.c_str());
  }
  // curl's own defaults that the API must not see.
  if (!has_header(req.headers, "accept")) s->header_list = curl_slist_append(s->header_list, "Accept:");
  // A name with nothing after the colon tells curl to leave out its own header. For Expect this
  // avoids waiting for a 100 Continue before the body is sent.
  s->header_list = curl_slist_append(s->header_list, "Expect:");
  if (!has_header(req.headers, "content-type")) s->header_list = curl_slist_append(s->header_list, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s->header_list);

  const std::string& m = req.method;
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.body || m == "POST" || m == "PUT" || m == "PATCH") {
    // curl does not copy POSTFIELDS, so the bytes must stay in the State. Setting them turns the
    // request into a POST, hence the method override below, which also covers a GET with a body.
    // PUT without a body sends an empty one.
    s->body = req.body.value_or("");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(s->body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, s->body.data());
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, s.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s.get());

  // From here the handle belongs to the transfer thread, so every option has to be set before
  // this.
  Engine::instance().post(Engine::Op::Add, s);
  return std::unique_ptr<ApiTransfer>(new ApiTransfer(std::move(s)));
}

ApiTransfer::~ApiTransfer() {
  {
    std::lock_guard lk(s_->mu);
    // A finished transfer has already left the multi handle. Otherwise abandoned makes the next
    // on_write stop it, even before Remove is applied.
    if (s_->done) return;
    s_->abandoned = true;
  }
  Engine::instance().post(Engine::Op::Remove, s_);
}

Expected<std::optional<TransferHead>, TransferFailure> ApiTransfer::wait_head(const rt::CancelToken* token) {
  // Registered before the lock is taken and dropped after it is released, as the callback locks
  // the same mutex.
  auto reg = wake_on_cancel(token, s_);
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->head_ready || s_->done || (token && token->is_cancelled()); });
  // The head wins over a later failure or cancel, and is copied, so a second call returns it
  // again.
  if (s_->head_ready) return std::optional<TransferHead>(s_->head);
  if (s_->done) return make_unexpected(TransferFailure{TransferFailure::Stage::Send, int(s_->result), s_->url});
  return std::optional<TransferHead>();
}

Expected<ApiTransfer::Chunk, TransferFailure> ApiTransfer::next_chunk(const rt::CancelToken* token) {
  auto reg = wake_on_cancel(token, s_);
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return !s_->data.empty() || s_->done || (token && token->is_cancelled()); });
  // Buffered data comes before the end, an error or a cancel, so bytes that arrived before a
  // broken transfer are still handed out.
  if (!s_->data.empty()) {
    Chunk c{ChunkKind::Data, {}};
    c.bytes.swap(s_->data);
    const bool unpause = s_->paused && !s_->unpause_requested;
    // Marks the request as posted, so further takes do not queue another until the transfer thread
    // clears the flag.
    if (unpause) s_->unpause_requested = true;
    lk.unlock();
    if (unpause) Engine::instance().post(Engine::Op::Unpause, s_);
    return c;
  }
  if (s_->done) {
    if (s_->result == CURLE_OK) return Chunk{ChunkKind::End, {}};
    return make_unexpected(TransferFailure{TransferFailure::Stage::Body, int(s_->result), s_->url});
  }
  return Chunk{ChunkKind::Cancelled, {}};
}

Expected<std::optional<std::string>, ReadFailure> read_transfer_body(ApiTransfer& t, std::uint64_t limit,
                                                                     const rt::CancelToken* token) {
  std::string body;
  for (;;) {
    auto c = t.next_chunk(token);
    if (!c) return make_unexpected(ReadFailure{c.error(), limit});
    switch (c->kind) {
      case ApiTransfer::ChunkKind::Data:
        // A body of exactly limit bytes passes: with limit 10 and 6 held, 4 more fit and 5 more
        // fail. The piece is checked before it is added.
        if (body.size() + c->bytes.size() > limit) return make_unexpected(ReadFailure{std::nullopt, limit});
        body += c->bytes;
        break;
      case ApiTransfer::ChunkKind::End:
        return std::optional<std::string>(std::move(body));
      case ApiTransfer::ChunkKind::Cancelled:
        return std::optional<std::string>();
    }
  }
}

}  // namespace nuvra::gateway

namespace nuvra::gateway {

Expected<ApiResponse, std::string> send_api_request(const ApiRequest& req) {
  auto t = ApiTransfer::start(req);
  if (!t) return make_unexpected(t.error().text());
  // Without a token neither wait can end as cancelled, so the head and body optionals hold values
  // once the errors are ruled out. Any return destroys the transfer, which drops it if it still
  // runs.
  auto head = (*t)->wait_head(nullptr);
  if (!head) return make_unexpected(head.error().text());
  auto body = read_transfer_body(**t, kMaxApiResponseBody, nullptr);
  if (!body) return make_unexpected(body.error().transfer ? body.error().transfer->text() : kResponseBodyTooLarge);
  return ApiResponse{(*head)->status, decode_utf8_lossy(**body), collect_response_headers((*head)->headers)};
}

}  // namespace nuvra::gateway
