// One libcurl easy handle per request: options, headers, body and the
// callbacks that feed the shared Transfer. Runs on the client's thread.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/http/http_internal.h"
#include "runtime/headers.h"
#include "runtime/secret.h"
#include "runtime/text.h"

namespace nuvra::http {

namespace {

// OpenSSL tools read these in place of their built-in trust store.
struct TrustStore {
  std::string file, dir;
  TrustStore() {
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) file = f;
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) dir = d;
  }
};

// Both variables are read once, on the first call; a later change to the environment has no effect
// in this process. A variable that is unset or empty leaves its string empty, and configure_easy
// then keeps libcurl's default for it.
const TrustStore& trust_store() {
  static const TrustStore t;
  return t;
}

bool is_followed_status(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// The usable target of a redirect answer: its location read against the URL
// that gave it, by our own parser.
std::optional<url::Url> redirect_target(const Transfer& t) {
  // The lookup uses lowercase because on_header lowercases each name before it stores it.
  const std::string* location = rt::find_header(t.collecting, "location");
  if (!location) return std::nullopt;
  auto parsed = url::parse(*location, t.visited.back());
  // An empty result makes judge_redirect return false, so an answer with a missing, unparsable or
  // non-HTTP location reaches the caller as an ordinary 3xx response.
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
  return std::move(*parsed);
}

// A redirect answer: true when the transfer stops here (to follow it or
// because the rule refused it); false when it reaches the caller as it is.
bool judge_redirect(Transfer& t, long code) {
  if (!t.req.follow_redirects || !t.redirects || !*t.redirects || !is_followed_status(code)) return false;
  auto target = redirect_target(t);
  if (!target) return false;
  auto verdict = (*t.redirects)(*target, t.visited);
  if (!verdict) {
    // on_header then returns 0 and libcurl reports a write error; finish looks at `fail` before
    // that code, so the caller gets the rule's own text.
    t.fail = RequestError{ErrorKind::RedirectRefused, verdict.error(), 0};
    return true;
  }
  // Also ends in a libcurl error, which on_done ignores: it sees follow_to first and starts the
  // next hop.
  t.follow_to = std::move(*target);
  t.follow_status = code;
  return true;
}

// Hands the final head to the reader, once per transfer. The collected headers are moved out, so
// nothing may use `collecting` for this response afterwards.
void publish_head(Transfer& t, long code) {
  t.head_published = true;
  // libcurl leaves -1 here when the size is unknown, and `length` then stays empty.
  curl_off_t cl = -1;
  curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
  bool chunked = false;
  for (const auto& [name, value] : t.collecting) {
    if (name == "transfer-encoding") chunked = true;
  }
  {
    std::lock_guard lk(t.mu);
    t.status = static_cast<std::uint16_t>(code);
    t.headers = std::move(t.collecting);
    if (cl >= 0 && !chunked) t.length = static_cast<std::uint64_t>(cl);
    t.head_ready = true;
    mark_moved(t);
  }
}

// libcurl passes one complete header line per call. A return value other than `len` fails the
// transfer, so ignored lines must still return `len`.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* ud) {
  auto& t = *static_cast<Transfer*>(ud);
  const std::size_t len = size * n;
  if (t.abort.load()) return 0;
  if (t.head_published || len == 0) return len;  // trailers
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    // Each status line begins a new head, so lines kept from an earlier one must not mix with it.
    t.collecting.clear();
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) {  // an interim answer; the real one follows
      t.collecting.clear();
      return len;
    }
    if (judge_redirect(t, code)) return 0;  // stops this response's transfer
    publish_head(t, code);
    return len;
  }
  // Joins a continuation to the value before it: "X-A: b" followed by a line holding "  c" gives
  // "b c". The blank line that ends the head was handled above and cannot land here.
  if ((line.front() == ' ' || line.front() == '\t') && !t.collecting.empty()) {  // obsolete line folding
    auto more = rt::trim_header_line(line);
    if (!more.empty()) {
      t.collecting.back().value += ' ';
      t.collecting.back().value.append(more);
    }
    return len;
  }
  auto colon = line.find(':');
  // A line with no colon is skipped and does not fail the response.
  if (colon == std::string_view::npos) return len;
  t.collecting.push_back(
      {rt::ascii_lowercase(line.substr(0, colon)), std::string(rt::trim_header_line(line.substr(colon + 1)))});
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* ud) {
  auto& t = *static_cast<Transfer*>(ud);
  const std::size_t len = size * n;
  if (t.abort.load()) return CURL_WRITEFUNC_ERROR;
  // Without a published head this is the body of a redirect or similar answer; taking the bytes
  // and dropping them lets libcurl carry on.
  if (!t.head_published) return len;  // the body of an answer we do not hand out
  {
    std::lock_guard lk(t.mu);
    // Gather mode never pauses, as the limit itself bounds the memory. With a limit of 10 and 8
    // bytes held, 2 more fit, while 3 more end the transfer and none of those 3 are kept.
    if (t.gather_limit) {
      // Woken at the end only; a body past the limit ends the transfer.
      if (t.gathered.size() + len > *t.gather_limit) {
        t.fail = RequestError{ErrorKind::TooLarge, "the body is larger than its limit", 0};
        return CURL_WRITEFUNC_ERROR;
      }
      t.gathered.append(data, len);
      return len;
    }
    // Tested before the append, so `buffered` may pass kPauseAbove by one delivery: at 1,048,575
    // bytes the next piece is still taken whole, and the one after it pauses.
    if (t.buffered >= kPauseAbove) {
      // libcurl keeps these bytes and offers them again after the resume.
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t.chunks.emplace_back(data, len);
    t.buffered += len;
    mark_moved(t);
  }
  return len;
}

std::size_t on_read(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto& t = *static_cast<Transfer*>(ud);
  if (t.abort.load()) return CURL_READFUNC_ABORT;
  // std::get throws for another kind of body, so this callback may only be installed by the
  // BodyReader branch of set_method_and_body.
  auto& reader = std::get<BodyReader>(t.req.body);
  auto got = reader.read(buf, size * n);
  if (!got) {
    t.fail = RequestError{ErrorKind::BodySource, got.error(), 0};
    return CURL_READFUNC_ABORT;
  }
  // Capped at the buffer's size, since libcurl rejects a larger count. A count of 0 tells it the
  // body has ended.
  return std::min(*got, size * n);
}

// libcurl asks for this when it must send the body again, for instance after a reused connection
// turned out dead. Only a full rewind to the start is supported.
int on_seek(void* ud, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(ud);
  auto& reader = std::get<BodyReader>(t.req.body);
  if (offset != 0 || origin != SEEK_SET || !reader.rewind) return CURL_SEEKFUNC_CANTSEEK;
  return reader.rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

int on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(ud);
  if (t.abort.load()) return 1;
  // last_progress starts at the largest 64-bit value, so even a first count of 0 is reported;
  // after that, calls with an unchanged count are dropped.
  if (t.req.on_upload_progress && std::uint64_t(ulnow) != t.last_progress) {
    t.last_progress = std::uint64_t(ulnow);
    t.req.on_upload_progress(std::uint64_t(ulnow), std::uint64_t(ultotal < 0 ? 0 : ultotal));
  }
  return 0;
}

Expected<void, std::string> build_header_list(Transfer& t) {
  auto add = [&](const std::string& line) -> bool {
    // On failure curl_slist_append returns null and leaves the old list intact. Keeping the result
    // apart means the lines added so far stay in header_list, where detach frees them.
    curl_slist* next = curl_slist_append(t.header_list, line.c_str());
    if (!next) return false;
    t.header_list = next;
    return true;
  };
  for (const auto& [name, value] : t.req.headers) {
    // "name;" is libcurl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    const bool added = add(line);
    // libcurl has its own copy of the line by now, so this one is wiped, also when the append
    // failed.
    if (is_credential_header(name)) rt::wipe_secret(line);
    if (!added) return make_unexpected(std::string("out of memory"));
  }
  // No headers of the client's own: drop libcurl's defaults unless given.
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!rt::find_header(t.req.headers, name) && !add(std::string(name) + ":")) {
      return make_unexpected(std::string("out of memory"));
    }
  }
  return {};
}

void set_method_and_body(Transfer& t) {
  CURL* e = t.easy;
  const std::string& m = t.req.method;
  if (auto* text = std::get_if<std::string>(&t.req.body)) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(text->size()));
    // libcurl keeps this pointer without copying the bytes, so the string in `req.body` must not
    // change or move while the handle is in use.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, text->data());
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (auto* reader = std::get_if<BodyReader>(&t.req.body)) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
    // With -1 the size is unknown, and libcurl sends the body chunked over HTTP/1.1.
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, reader->length ? curl_off_t(*reader->length) : curl_off_t(-1));
    if (m != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    // NOBODY also stops libcurl from waiting for a body, which a custom "HEAD" verb alone would
    // not do.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "POST" || m == "PUT" || m == "PATCH") {
    // An empty body, announced with content-length: 0.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
}

}  // namespace

bool is_credential_header(std::string_view name) { return rt::ascii_iequals(name, "authorization"); }

Request::~Request() {
  for (auto& [name, value] : headers) {
    if (is_credential_header(name)) rt::wipe_secret(value);
  }
}

void free_header_list(Transfer& t) {
  for (curl_slist* l = t.header_list; l; l = l->next) {
    std::string_view line(l->data);
    // Both forms made by build_header_list must be recognised: "name: value" and "name;".
    const auto colon = line.find_first_of(":;");
    if (colon != std::string_view::npos && is_credential_header(line.substr(0, colon))) {
      rt::wipe_bytes(l->data, line.size());
    }
  }
  curl_slist_free_all(t.header_list);
  t.header_list = nullptr;
}

// Runs again for every redirect hop, so state belonging to one response is reset here, while `req`
// and `visited` carry over. On an error, start() calls detach, which releases the handle and any
// header lines.
Expected<void, std::string> configure_easy(Transfer& t, const ClientOptions& opts) {
  if (!t.easy) t.easy = curl_easy_init();
  if (!t.easy) return make_unexpected(std::string("cannot create a transfer"));
  CURL* e = t.easy;
  t.errbuf[0] = 0;
  t.collecting.clear();
  t.head_published = false;
  t.follow_to.reset();
  t.redirects = &opts.redirects;

  url::Url target = t.visited.back();
  // A fragment is not sent to a server; it is removed from a copy, so `visited` keeps the full
  // URL.
  target.fragment.reset();
  const std::string href = target.href();
  bool ok = curl_easy_setopt(e, CURLOPT_URL, href.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  if (!ok) return make_unexpected(std::string("the URL cannot be requested"));
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // our serialisation, unchanged
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  // Keeps libcurl from using signals for time-outs, which would be unsound in a program with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Redirects go through judge_redirect and the engine, so the client's rule sees each target
  // before any request is made to it.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(opts.connect_timeout.count()));
  // The limit applies to one libcurl transfer, so every redirect hop starts it afresh.
  if (t.req.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(t.req.timeout->count()));
  // A request's own rule replaces the client's as a whole; the two are not merged.
  if (const auto& stall = t.req.low_speed ? t.req.low_speed : opts.stall) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, long(stall->bytes_per_second));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, long(stall->window.count()));
  }
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  if (opts.tcp_keepalive_idle) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, long(opts.tcp_keepalive_idle->count()));
  }
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  const auto& trust = trust_store();
  if (!trust.file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, trust.file.c_str());
  if (!trust.dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, trust.dir.c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);  // the progress callback also sees aborts
  set_method_and_body(t);
  if (auto h = build_header_list(t); !h) return h;
  // libcurl stores only the pointer: the list must outlive its use by the handle, which is why
  // detach resets or cleans up the handle before freeing it.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  return {};
}

RequestError error_from_curl(CURLcode rc, const char* errbuf, long os_errno) {
  RequestError err;
  err.curl_code = int(rc);
  std::string detail = errbuf && *errbuf ? errbuf : "";
  err.text = detail.empty() ? curl_easy_strerror(rc) : detail;
  if (os_errno == EMFILE || os_errno == ENFILE) {
    err.text = "no file descriptor left for the connection (too many open files)";
  }
  // Changes only the kind: a failed connect (code 7) with ETIMEDOUT becomes TimedOut, while
  // curl_code, set earlier, still says 7.
  if (os_errno == ETIMEDOUT) rc = CURLE_OPERATION_TIMEDOUT;
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: err.kind = ErrorKind::TimedOut; break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT: err.kind = ErrorKind::InvalidRequest; break;
    default: err.kind = ErrorKind::Transport;
  }
  return err;
}

void complete_transfer(Transfer& t, std::optional<RequestError> error) {
  {
    std::lock_guard lk(t.mu);
    // The first outcome wins; a later one, such as an abort handled after the end, changes nothing
    // and wakes nobody.
    if (t.finished) return;
    t.finished = true;
    t.error = std::move(error);
  }
  // Called after the lock is released, because wake_waiter takes the same non-recursive mutex.
  wake_waiter(t);
}

}  // namespace nuvra::http
