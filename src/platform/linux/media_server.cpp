#include "platform/linux/media_server.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "platform/linux/ipc_rules.h"
#include "platform/linux/media_body.h"
#include "runtime/fd.h"
#include "runtime/runtime.h"
#include "runtime/text.h"

namespace nuvra::platform::linux_gtk {

namespace {

// How much of a file is checked for the page cache, and read in when it is
// not, before it is sent.
constexpr std::uint64_t kWindow = 1 << 20;
// A connection closed after its answer is read from (and the bytes dropped)
// this long, so that a request body still coming does not reset the answer.
constexpr gint64 kDrainMs = 1000;
constexpr std::size_t kMaxDrain = 1 << 20;

// Whether a comma-separated field holds `name` as one of its elements.
bool has_element(std::string_view value, std::string_view name) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (rt::ascii_iequals(rt::trim_ows(value.substr(0, comma)), name)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Folds a Content-Length value into `length` (its digits without leading
// zeros, empty for none): false unless every element is digits and all of
// them, with any fields before, name the same length. A repeated length is
// one an intermediary doubled; two different ones leave the framing unknown.
bool fold_length(std::string_view value, std::optional<std::string_view>& length) {
  for (;;) {
    const auto comma = value.find(',');
    std::string_view element = rt::trim_ows(value.substr(0, comma));
    if (element.empty() || element.find_first_not_of("0123456789") != std::string_view::npos) return false;
    element.remove_prefix(std::min(element.find_first_not_of('0'), element.size()));
    if (length && *length != element) return false;
    length = element;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// "Date: Thu, 17 Dec 2026 12:00:00 GMT\r\n", made again once a second (and
// never from the locale's names).
const std::string& date_field() {
  static thread_local std::time_t made = -1;
  static thread_local std::string field;
  const std::time_t now = std::time_t(g_get_real_time() / G_USEC_PER_SEC);
  if (now != made) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t{};
    gmtime_r(&now, &t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n", days[t.tm_wday], t.tm_mday,
                  months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    field = buf;
    made = now;
  }
  return field;
}

}  // namespace

struct MediaServer::Conn {
  enum class State {
    Reading,    // waiting for (the rest of) a request head
    Answering,  // the handler has the request
    Writing,    // the answer goes out
    ReadingIn,  // the next part of the file is read into the page cache on the pool
    Draining,   // answered and shut for writing; closed at the client's end or the deadline
  };
  struct Source {
    GSource base;
    MediaServer* server;
    Conn* conn;
  };

  std::uint64_t id = 0;
  rt::Fd fd;
  glib::OwnedSource source;  // after `fd`: destroyed before it is closed
  gpointer tag = nullptr;
  GIOCondition watching = GIOCondition(0);
  State state = State::Reading;
  gint64 since = 0;     // accepted (monotonic, microseconds)
  gint64 deadline = 0;  // while reading a head or draining
  // Bytes sent so far, and when they last grew (seen by sweeps and by
  // newcomers looking for room, so that sending never reads the clock).
  std::uint64_t sent = 0, seen_sent = 0;
  gint64 progress = 0;
  bool trusted = false;  // the request being answered carried the secret
  bool proven = false;   // some request on it carried the secret
  bool close_after = false;
  bool head_request = false;
  bool no_sendfile = false;
  bool serving = false;      // within serve_buffered()
  std::uint64_t serial = 0;  // of the request being answered
  std::size_t drained = 0;

  std::unique_ptr<char[]> in = std::make_unique<char[]>(kMaxHead);
  std::size_t in_start = 0, in_end = 0;

  std::string out;  // the answer's head
  std::size_t out_at = 0;
  Bytes body;  // a body in memory (or a file's bytes where sendfile is refused)
  std::size_t body_at = 0;
  FileSlice file;
  std::uint64_t file_at = 0, file_end = 0, cached_until = 0;

  bool busy() const { return state == State::Answering || state == State::Writing || state == State::ReadingIn; }
  // How long an answer being written has sent nothing.
  gint64 stalled_for(gint64 now) {
    if (sent != seen_sent) {
      seen_sent = sent;
      progress = now;
    }
    return now - progress;
  }
  void writing_from(gint64 now) {
    state = State::Writing;
    seen_sent = sent;
    progress = now;
  }
};

// One request's answer, which the handler may give on any thread, within its
// call or later; a responder dropped unanswered answers 500.
struct MediaServer::Ticket {
  std::shared_ptr<MediaServer*> server;
  std::function<void(std::function<void()>)> post;
  std::uint64_t id = 0, serial = 0;
  std::thread::id loop;
  bool in_call = true;             // touched on the loop only
  std::optional<UriResponse> now;  // given within the handler's call
  std::atomic<bool> answered{false};

  void respond(UriResponse res) {
    if (answered.exchange(true)) return;
    if (std::this_thread::get_id() == loop && in_call) {
      now = std::move(res);
      return;
    }
    auto shared = std::make_shared<UriResponse>(std::move(res));
    post([server = server, id = id, serial = serial, shared] {
      if (*server) (*server)->deliver(id, serial, std::move(*shared));
    });
  }
  ~Ticket() {
    if (answered.load()) return;
    post([server = server, id = id, serial = serial] {
      if (*server) (*server)->deliver(id, serial, UriResponse{500, {}, {}});
    });
  }
};

MediaServer::MediaServer(std::vector<std::string> schemes, Handler handler,
                         std::function<void(std::function<void()>)> post)
    : schemes_(std::move(schemes)),
      handler_(std::move(handler)),
      post_(std::move(post)),
      self_(std::make_shared<MediaServer*>(this)),
      secret_(random_hex(32)) {}

MediaServer::~MediaServer() {
  *self_ = nullptr;
  sweeper_.reset();
  acceptor_.reset();
  conns_.clear();
}

Expected<void, std::string> MediaServer::start() {
  context_ = g_main_context_get_thread_default();
  if (!context_) context_ = g_main_context_default();
  loop_thread_ = std::this_thread::get_id();
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener_) return make_unexpected(std::string(g_strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_.get(), kBacklog) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return make_unexpected(std::string(g_strerror(errno)));
  }
  const int port = ntohs(a.sin_port);
  if (port <= 0) return make_unexpected(std::string("the media server has no port"));

  // Accepting runs below every other source of the loop: a client that
  // connects without end must not starve the windows and the webviews.
  // It stops watching while every slot is taken and none may go.
  struct Acceptor {
    GSource base;
    MediaServer* server;
  };
  static GSourceFuncs acceptor_funcs = {nullptr,
                                        nullptr,
                                        [](GSource* s, GSourceFunc, gpointer) -> gboolean {
                                          reinterpret_cast<Acceptor*>(s)->server->on_ready();
                                          return G_SOURCE_CONTINUE;
                                        },
                                        nullptr,
                                        nullptr,
                                        nullptr};
  acceptor_.reset(g_source_new(&acceptor_funcs, sizeof(Acceptor)));
  reinterpret_cast<Acceptor*>(acceptor_.get())->server = this;
  acceptor_tag_ = g_source_add_unix_fd(acceptor_.get(), listener_.get(), G_IO_IN);
  g_source_set_priority(acceptor_.get(), G_PRIORITY_LOW);
  g_source_attach(acceptor_.get(), context_);

  host_ = "127.0.0.1:" + std::to_string(port);
  origin_ = "http://" + host_;
  return {};
}

std::string MediaServer::prefix_for(const std::string& scheme) const {
  return origin_ + "/" + secret_ + "/" + scheme + "/";
}

void MediaServer::on_ready() {
  // The queue in batches, so that waiting connects are taken quickly.
  for (int i = 0; i < kAcceptBatch; ++i) {
    Conn* victim = nullptr;
    if (conns_.size() >= limits_.max_connections) {
      victim = displaceable(g_get_monotonic_time());
      if (!victim) {
        // The newcomers wait in the listen queue until one may go.
        set_accepting(false);
        return;
      }
    }
    rt::Fd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!c) {
      // Out of descriptors or memory the connect stays queued and the
      // listener ready: watching it would wake the loop without end. A
      // sweep or a closed connection tries again.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) set_accepting(false);
      return;  // else nothing waiting, or one connect failed
    }
    if (victim) drop(victim->id);
    accept_one(std::move(c));
  }
}

// The oldest connection that waits for a request, one that never showed the
// secret first; else the oldest answer that has sent nothing for the grace
// (its reader stopped reading). One being answered or read in from the disk
// stays.
MediaServer::Conn* MediaServer::displaceable(gint64 now) {
  Conn* idle = nullptr;
  for (auto& [id, k] : conns_) {
    if (k->busy()) continue;
    if (!idle || (idle->proven && !k->proven)) idle = k.get();
    if (!idle->proven) return idle;  // the oldest unproven one
  }
  if (idle) return idle;
  for (auto& [id, k] : conns_) {
    if (k->state == Conn::State::Writing && k->stalled_for(now) >= limits_.stall_grace_ms * 1000) return k.get();
  }
  return nullptr;
}

void MediaServer::set_accepting(bool on) {
  if (accepting_ == on) return;
  accepting_ = on;
  g_source_modify_unix_fd(acceptor_.get(), acceptor_tag_, on ? G_IO_IN : GIOCondition(0));
  if (!on) keep_sweeping();  // the sweep watches the listener again
}

// Only connections and a paused listener need sweeps: an idle server does
// not wake the loop four times a second.
void MediaServer::keep_sweeping() {
  if (sweeper_) return;
  sweeper_.reset(g_timeout_source_new(kSweepMs));
  g_source_set_callback(
      sweeper_.get(),
      [](gpointer self) -> gboolean {
        static_cast<MediaServer*>(self)->sweep();
        return G_SOURCE_CONTINUE;  // a sweep that ended itself is destroyed already
      },
      this, nullptr);
  g_source_attach(sweeper_.get(), context_);
}

void MediaServer::accept_one(rt::Fd fd) {
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  auto conn = std::make_unique<Conn>();
  Conn& c = *conn;
  c.id = next_id_++;
  c.fd = std::move(fd);
  c.since = g_get_monotonic_time();
  c.deadline = c.since + limits_.header_deadline_ms * 1000;
  static GSourceFuncs funcs = {nullptr,
                               nullptr,
                               [](GSource* s, GSourceFunc, gpointer) -> gboolean {
                                 auto* src = reinterpret_cast<Conn::Source*>(s);
                                 src->server->on_io(*src->conn, g_source_query_unix_fd(s, src->conn->tag));
                                 return G_SOURCE_CONTINUE;
                               },
                               nullptr,
                               nullptr,
                               nullptr};
  c.source.reset(g_source_new(&funcs, sizeof(Conn::Source)));
  auto* src = reinterpret_cast<Conn::Source*>(c.source.get());
  src->server = this;
  src->conn = &c;
  c.watching = G_IO_IN;
  c.tag = g_source_add_unix_fd(c.source.get(), c.fd.get(), G_IO_IN);
  g_source_attach(c.source.get(), context_);
  conns_.emplace(c.id, std::move(conn));
  keep_sweeping();
  // A request often waits already.
  if (read_more(c)) serve_buffered(c);
}

void MediaServer::drop(std::uint64_t id) {
  conns_.erase(id);
  set_accepting(true);  // a slot is free
}

void MediaServer::watch(Conn& c, GIOCondition cond) {
  if (c.watching == cond) return;
  g_source_modify_unix_fd(c.source.get(), c.tag, cond);
  c.watching = cond;
}

void MediaServer::sweep() {
  const gint64 now = g_get_monotonic_time();
  for (auto it = conns_.begin(); it != conns_.end();) {
    auto next = std::next(it);
    Conn& k = *it->second;
    if (k.state == Conn::State::Writing ? k.stalled_for(now) >= limits_.write_deadline_ms * 1000
                                        : !k.busy() && now >= k.deadline) {
      conns_.erase(it);
    }
    it = next;
  }
  if (!accepting_ && (conns_.size() < limits_.max_connections || displaceable(now))) set_accepting(true);
  if (conns_.empty() && accepting_) sweeper_.reset();  // until the next connection
}

bool MediaServer::on_io(Conn& c, GIOCondition cond) {
  if (cond & (G_IO_ERR | G_IO_HUP | G_IO_NVAL)) {
    drop(c.id);
    return false;
  }
  switch (c.state) {
    case Conn::State::Reading: return read_more(c) && serve_buffered(c);
    case Conn::State::Writing: return write_out(c);
    case Conn::State::Draining: {
      char buf[16384];
      for (;;) {
        const ssize_t n = rt::retry_on_eintr([&] { return ::recv(c.fd.get(), buf, sizeof buf, 0); });
        if (n < 0 && errno == EAGAIN) return true;
        c.drained += n > 0 ? std::size_t(n) : 0;
        if (n <= 0 || c.drained > kMaxDrain) break;
      }
      drop(c.id);
      return false;
    }
    default: watch(c, GIOCondition(0)); return true;
  }
}

// Reads what has come; false (and the connection gone) at the client's end.
bool MediaServer::read_more(Conn& c) {
  if (c.in_start > 0) {
    std::memmove(c.in.get(), c.in.get() + c.in_start, c.in_end - c.in_start);
    c.in_end -= c.in_start;
    c.in_start = 0;
  }
  if (c.in_end == kMaxHead) return true;  // the parser refuses it
  const ssize_t n =
      rt::retry_on_eintr([&] { return ::recv(c.fd.get(), c.in.get() + c.in_end, kMaxHead - c.in_end, 0); });
  if (n > 0) {
    c.in_end += std::size_t(n);
    return true;
  }
  if (n < 0 && errno == EAGAIN) return true;
  drop(c.id);
  return false;
}

namespace {
int taken(bool alive) { return alive ? 1 : -1; }
}  // namespace

bool MediaServer::refuse(Conn& c, int status) {
  c.close_after = true;
  c.head_request = false;
  c.state = Conn::State::Answering;
  return answer(c, UriResponse{status, {}, {}});
}

// Answers the requests waiting in the buffer, one after the other, until one
// is incomplete or its answer has to wait.
bool MediaServer::serve_buffered(Conn& c) {
  if (c.serving) return true;  // an answer finished within the loop below
  c.serving = true;
  while (c.state == Conn::State::Reading) {
    const int r = serve_one(c);
    if (r < 0) return false;
    if (r == 0) break;
  }
  c.serving = false;
  return true;
}

// Parses the request head at the front of the buffer when it is all there
// and hands it on: -1 the connection is gone, 0 it waits for more, 1 taken.
int MediaServer::serve_one(Conn& c) {
  // Empty lines before a request line are ignored.
  while (c.in_end - c.in_start >= 2 && c.in[c.in_start] == '\r' && c.in[c.in_start + 1] == '\n') c.in_start += 2;
  const std::string_view buffered(c.in.get() + c.in_start, c.in_end - c.in_start);
  const auto end = buffered.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (c.in_start == 0 && c.in_end == kMaxHead) {
      return taken(refuse(c, buffered.find("\r\n") == std::string_view::npos ? 414 : 431));
    }
    watch(c, G_IO_IN);
    return 0;
  }
  const std::string_view head = buffered.substr(0, end + 2);
  c.in_start += end + 4;

  // The request line: method SP origin-form SP HTTP-version.
  const auto eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return taken(refuse(c, 400));
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!rt::is_http_token(method) || target.empty() || target[0] != '/') return taken(refuse(c, 400));
  for (unsigned char ch : target) {
    if (ch <= 0x20 || ch >= 0x7F || ch == '#') return taken(refuse(c, 400));
  }
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !g_ascii_isdigit(version[5]) || version[6] != '.' ||
      !g_ascii_isdigit(version[7])) {
    return taken(refuse(c, 400));
  }
  if (version[5] != '1') return taken(refuse(c, 505));
  const bool http10 = version[7] == '0';

  std::vector<Header> fields;
  bool close = http10;
  bool body = false;
  std::optional<std::string_view> length;
  int hosts = 0;
  std::string_view rest = head.substr(eol + 2);
  while (!rest.empty()) {
    const auto le = rest.find("\r\n");
    const std::string_view f = rest.substr(0, le);
    rest.remove_prefix(le + 2);
    const auto colon = f.find(':');
    // No folded lines, no space before the colon.
    if (colon == std::string_view::npos || !rt::is_http_token(f.substr(0, colon))) return taken(refuse(c, 400));
    const std::string_view name = f.substr(0, colon);
    const std::string_view value = rt::trim_ows(f.substr(colon + 1));
    if (!rt::is_http_field_value(value)) return taken(refuse(c, 400));
    if (fields.size() == kMaxFields) return taken(refuse(c, 431));
    if (rt::ascii_iequals(name, "Host")) {
      ++hosts;
    } else if (rt::ascii_iequals(name, "Content-Length")) {
      if (!fold_length(value, length)) return taken(refuse(c, 400));
    } else if (rt::ascii_iequals(name, "Transfer-Encoding")) {
      body = true;
    } else if (rt::ascii_iequals(name, "Connection")) {
      if (has_element(value, "close")) close = true;
    }
    fields.push_back({std::string(name), std::string(value)});
  }
  if (hosts > 1 || (hosts == 0 && !http10)) return taken(refuse(c, 400));
  body = body || (length && !length->empty());
  // A body is never read: its request is answered, then the connection closed.
  c.close_after = close || body;
  c.head_request = method == "HEAD";
  return taken(dispatch(c, method, target, std::move(fields)));
}

bool MediaServer::dispatch(Conn& c, std::string_view method, std::string_view target, std::vector<Header> fields) {
  c.state = Conn::State::Answering;
  c.trusted = false;
  const Header* host = nullptr;
  for (const auto& f : fields) {
    if (rt::ascii_iequals(f.name, "Host")) host = &f;
  }
  const auto query = target.find('?');
  const std::string_view path = target.substr(0, query);
  // "/<secret>/<scheme>/<rest>"
  if (!host || host->value != host_ || path.size() < secret_.size() + 2 ||
      !secrets_equal(path.substr(1, secret_.size()), secret_) || path[secret_.size() + 1] != '/') {
    c.close_after = true;
    return answer(c, UriResponse{404, {}, {}});
  }
  c.trusted = c.proven = true;
  const std::string_view rest = path.substr(secret_.size() + 2);
  const auto slash = rest.find('/');
  const std::string_view scheme = rest.substr(0, slash);
  if (slash == std::string_view::npos || std::find(schemes_.begin(), schemes_.end(), scheme) == schemes_.end()) {
    return answer(c, UriResponse{404, {}, {}});
  }
  if (method != "GET" && method != "HEAD" && method != "OPTIONS") return answer(c, UriResponse{405, {}, {}});

  UriRequest req;
  req.method = std::string(method);
  req.accepts_file = true;
  req.uri.reserve(scheme.size() + 12 + rest.size() - slash + (target.size() - path.size()));
  req.uri.append(scheme).append("://localhost").append(rest.substr(slash)).append(target.substr(path.size()));
  req.headers.reserve(fields.size());
  for (auto& f : fields) {
    if (&f != host && !rt::ascii_iequals(f.name, "Host")) req.headers.push_back(std::move(f));
  }
  const std::string scheme_name(scheme);

  auto ticket = std::make_shared<Ticket>();
  ticket->server = self_;
  ticket->post = post_;
  ticket->id = c.id;
  ticket->serial = ++c.serial;
  ticket->loop = loop_thread_;
  handler_(scheme_name, std::move(req), [ticket](UriResponse res) { ticket->respond(std::move(res)); });
  ticket->in_call = false;
  if (!ticket->now) {
    // It comes later through the loop. (An answer given now changes no watch:
    // each change wakes the loop once more.)
    watch(c, GIOCondition(0));
    return true;
  }
  UriResponse res = std::move(*ticket->now);
  ticket.reset();
  return answer(c, std::move(res));
}

void MediaServer::deliver(std::uint64_t id, std::uint64_t serial, UriResponse res) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  if (c.serial != serial || c.state != Conn::State::Answering) return;
  answer(c, std::move(res));
}

bool MediaServer::answer(Conn& c, UriResponse res) {
  int status = res.status;
  if (status < 100 || status > 999) status = 500;
  const bool bodiless = status < 200 || status == 204 || status == 304;
  std::optional<std::uint64_t> announced;
  std::string& out = c.out;
  out.clear();
  out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reason(status)).append("\r\n");
  out.append(date_field());
  for (const auto& h : res.headers) {
    if (rt::ascii_iequals(h.name, "Content-Length")) {
      std::uint64_t v = 0;
      if (h.value.find_first_not_of("0123456789") == std::string::npos && !h.value.empty() &&
          g_ascii_string_to_unsigned(h.value.c_str(), 10, 0, G_MAXUINT64, &v, nullptr)) {
        announced = v;
      }
      continue;
    }
    // The framing is this server's; a field that would break the head is left out.
    if (rt::ascii_iequals(h.name, "Connection") || rt::ascii_iequals(h.name, "Transfer-Encoding") ||
        !rt::is_http_token(h.name) || !rt::is_http_field_value(h.value)) {
      continue;
    }
    out.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  std::uint64_t length = 0;
  c.body.clear();
  c.body_at = 0;
  c.file = {};
  c.file_at = c.file_end = c.cached_until = 0;
  if (res.file.fd) {
    length = res.file.length;
    if (!c.head_request && !bodiless) {
      c.file_at = c.cached_until = res.file.offset;
      c.file_end = res.file.offset + res.file.length;
      c.file = std::move(res.file);
    }
  } else if (c.head_request) {
    // A HEAD answer keeps the length the handler announced.
    length = announced.value_or(res.body.size());
  } else {
    length = res.body.size();
    if (!bodiless) c.body = std::move(res.body);
  }
  if (!bodiless) out.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
  if (c.close_after) out.append("Connection: close\r\n");
  out.append("\r\n");
  c.out_at = 0;
  c.writing_from(g_get_monotonic_time());
  return write_out(c);
}

bool MediaServer::write_out(Conn& c) {
  for (;;) {
    if (c.out_at < c.out.size() || c.body_at < c.body.size()) {
      iovec v[2];
      int n = 0;
      if (c.out_at < c.out.size()) v[n++] = {c.out.data() + c.out_at, c.out.size() - c.out_at};
      if (c.body_at < c.body.size()) v[n++] = {c.body.data() + c.body_at, c.body.size() - c.body_at};
      msghdr m{};
      m.msg_iov = v;
      m.msg_iovlen = std::size_t(n);
      // The head waits for the file's first bytes, so they leave together.
      const int flags = MSG_NOSIGNAL | (c.file_at < c.file_end ? MSG_MORE : 0);
      const ssize_t sent = rt::retry_on_eintr([&] { return ::sendmsg(c.fd.get(), &m, flags); });
      if (sent < 0) {
        if (errno == EAGAIN) {
          watch(c, G_IO_OUT);
          return true;
        }
        drop(c.id);
        return false;
      }
      c.sent += std::uint64_t(sent);
      std::size_t left = std::size_t(sent);
      const std::size_t from_head = std::min(left, c.out.size() - c.out_at);
      c.out_at += from_head;
      c.body_at += left - from_head;
      continue;
    }
    if (c.file_at < c.file_end) {
      if (c.file_at >= c.cached_until) {
        const std::uint64_t len = std::min(kWindow, c.file_end - c.file_at);
        if (!file_range_cached(*c.file.fd, c.file_at, len)) {
          // Read in on the pool; the loop never waits on the disk.
          c.state = Conn::State::ReadingIn;
          watch(c, GIOCondition(0));
          auto fd = c.file.fd;
          rt::Runtime::instance().spawn_blocking(
              [fd, at = c.file_at, len, server = self_, post = post_, id = c.id, serial = c.serial] {
                const bool ok = read_in_file_range(*fd, at, len);
                post([server, id, serial, ok] {
                  if (*server) (*server)->read_in_done(id, serial, ok);
                });
              });
          return true;
        }
        c.cached_until = c.file_at + len;
      }
      const std::size_t count = std::size_t(c.cached_until - c.file_at);
      if (c.no_sendfile) {
        // The file's bytes through a buffer, where its file system has no sendfile.
        c.body.resize(std::min<std::size_t>(count, 65536));
        const ssize_t got =
            rt::retry_on_eintr([&] { return ::pread(*c.file.fd, c.body.data(), c.body.size(), off_t(c.file_at)); });
        if (got <= 0) break;
        c.body.resize(std::size_t(got));
        c.body_at = 0;
        c.file_at += std::uint64_t(got);
        continue;
      }
      off_t offset = off_t(c.file_at);
      const ssize_t sent = rt::retry_on_eintr([&] { return send_file_range(c.fd.get(), *c.file.fd, &offset, count); });
      if (sent > 0) {
        c.file_at += std::uint64_t(sent);
        c.sent += std::uint64_t(sent);
        continue;
      }
      if (sent == 0) break;  // the file was cut short
      if (errno == EAGAIN) {
        watch(c, G_IO_OUT);
        return true;
      }
      if (errno == EINVAL || errno == ENOSYS) {
        c.no_sendfile = true;
        continue;
      }
      break;
    }
    return finish_answer(c);
  }
  // The head is out: the connection ends short of the announced length.
  drop(c.id);
  return false;
}

void MediaServer::read_in_done(std::uint64_t id, std::uint64_t serial, bool ok) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  if (c.serial != serial || c.state != Conn::State::ReadingIn) return;
  if (!ok) return drop(id);
  c.cached_until = c.file_at + std::min(kWindow, c.file_end - c.file_at);
  c.writing_from(g_get_monotonic_time());  // the time on the disk is not the reader's
  write_out(c);
}

bool MediaServer::finish_answer(Conn& c) {
  c.file = {};
  c.body = {};
  const gint64 now = g_get_monotonic_time();
  set_accepting(true);  // it may make room for a newcomer now
  if (c.close_after || !c.trusted) {
    ::shutdown(c.fd.get(), SHUT_WR);
    c.state = Conn::State::Draining;
    c.deadline = now + kDrainMs * 1000;
    c.in_start = c.in_end = 0;
    watch(c, G_IO_IN);
    return true;
  }
  c.state = Conn::State::Reading;
  c.trusted = false;
  c.deadline = now + limits_.idle_deadline_ms * 1000;
  // A request sent behind this one is answered next.
  return serve_buffered(c);
}

}  // namespace nuvra::platform::linux_gtk
