/*
 * Runs a real TLS server inside the test process and answers each request from a script that the
 * test has set by path and method. A request reaches Impl::handle on a pool thread, is logged,
 * gets its Reply from pick, and has its body written by a provider that the HTTP library calls
 * after handle has returned. One mutex and one condition variable in Impl cover the scripts, the
 * log and the stall counters, so the test thread can wait on what the server threads do. Pauses,
 * delays and stalls wait on that same variable, which lets the destructor end them at once. A
 * second, plain TCP server accepts connections and stays silent, for tests of clients that hang
 * while connecting.
 */
#include "support/https_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/test_ca.h"

namespace nuvra::test {

namespace {

// Compares without regard to ASCII case. The casts to unsigned char are needed because
// std::tolower is undefined for negative values, which a plain char above 127 can have.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The answers for one path and method. `replies` must not be empty, since pick() indexes it with
// size() - 1 as the upper bound.
struct Script {
  std::vector<Responder> replies;  // one per request in turn; the last repeats
  // Requests answered so far. It keeps growing past the end of `replies`; pick() clamps it.
  std::size_t used = 0;
};

// Calls `fn(fd, peer port)` for each of this process's accepted connections
// on `port` (the server's threads own them).
template <class F>
void for_each_connection(int port, F fn) {
  // With an error code, a directory that cannot be opened gives an empty loop instead of an
  // exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(e.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local, plen = sizeof peer;
    // Descriptors that are not sockets fail getsockname and drop out here. A client socket in this
    // same process is not matched either: it has the server's port as its peer, not as its local
    // port.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) != port) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;  // the listening socket
    fn(fd, int(ntohs(peer.sin_port)));
  }
}

// Asks with a zero time-out, so it returns at once, and reads nothing from the socket, so the TLS
// stream is left untouched. POLLRDHUP also reports a client that has only shut down its sending
// side.
bool peer_closed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

Reply Reply::text(std::string body, std::string content_type, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

Reply Reply::json(std::string body, int status) { return text(std::move(body), "application/json", status); }

Reply Reply::status_only(int status) {
  Reply r;
  r.status = status;
  return r;
}

Reply Reply::redirect(std::string location, int status) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Stores only the size. The bytes are made by pattern_bytes as they are written, so a very large
// body takes no more memory than one piece.
Reply Reply::bytes(std::uint64_t size, std::string content_type) {
  Reply r;
  r.generated = size;
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

Reply Reply::stream(std::vector<std::string> pieces, std::chrono::milliseconds pause, std::string content_type) {
  Reply r;
  r.framing = Framing::Chunked;
  r.pieces = std::move(pieces);
  r.pause = pause;
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

// The position within a 251-byte block, XORed with a byte derived from the block number. Bytes 0
// to 250 are their own index, as block 0 mixes in 0. Byte 251 starts block 1, whose mix is the top
// byte of the constant, so it is 0x9E, and byte 252 is 0x9F. Since 251 is odd, blocks do not line
// up with power-of-two buffers, and a piece that is lost or repeated shows up as a mismatch.
char HttpsServer::pattern_byte(std::uint64_t i) {
  std::uint64_t x = (i / 251) * 0x9E3779B97F4A7C15ull;
  return static_cast<char>((i % 251) ^ (x >> 56));
}

// Gives the same bytes as pattern_byte for offset to offset + n - 1, but works out the mix once
// per block instead of dividing for each byte. For offset 250 and n 3 it yields 0xFA, then steps
// into block 1 and yields 0x9E and 0x9F. A change to one of the two functions must be made in the
// other.
std::string HttpsServer::pattern_bytes(std::uint64_t offset, std::size_t n) {
  std::string s(n, '\0');
  std::uint64_t block = offset / 251, in_block = offset % 251;
  char mix = static_cast<char>((block * 0x9E3779B97F4A7C15ull) >> 56);
  for (std::size_t k = 0; k < n; ++k) {
    s[k] = static_cast<char>(static_cast<char>(in_block) ^ mix);
    if (++in_block == 251) {
      in_block = 0;
      ++block;
      mix = static_cast<char>((block * 0x9E3779B97F4A7C15ull) >> 56);
    }
  }
  return s;
}

// State shared by the test thread and the server's threads. `mu` guards the fields declared after
// `cv`; `port` is set before the listening thread starts and is then read without the lock.
struct HttpsServer::Impl {
  httplib::SSLServer server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // An empty method stands for any method.
  std::map<std::pair<std::string, std::string>, Script> scripts;  // (path, method)
  std::vector<RecordedRequest> log;
  bool stopping = false;
  // Raised by release_stalls(). A stall ends when this differs from the value it saw on entry.
  std::uint64_t stall_epoch = 0;
  // This and the next counter only grow, so waiting for a number means waiting for a total since
  // the start.
  std::size_t stalls_reached = 0;
  std::size_t stalls_left_by_peer = 0;
  std::size_t in_progress = 0;

  Impl() : server(test_ca().cert_file.c_str(), test_ca().key_file.c_str()) {
    if (!server.is_valid()) throw std::runtime_error("https server: cannot load the test certificate");
  }

  // Sleeps unless the server stops first; false when it stops.
  bool sleep(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    // wait_for returns the predicate's final value: true means stopping, hence the negation. If
    // the server is already stopping, this returns false without sleeping.
    return !cv.wait_for(lk, d, [&] { return stopping; });
  }

  // Waits until the server stops, the stalls are released, or the client
  // closes the connection (looked at every few milliseconds).
  void stall(int remote_port) {
    // Finds the server's own descriptor for this connection by the client's port. If none is found
    // it stays -1, and then only a release or the server's stop ends the stall.
    int fd = -1;
    for_each_connection(port, [&](int c, int peer) {
      if (peer == remote_port) fd = c;
    });
    std::unique_lock lk(mu);
    // The epoch is read and the stall counted under one lock. A test that has seen wait_stalled()
    // succeed can therefore call release_stalls() and be sure that this stall ends, while a
    // release made earlier has no effect on it.
    auto epoch = stall_epoch;
    ++stalls_reached;
    cv.notify_all();
    while (!cv.wait_for(lk, std::chrono::milliseconds(5), [&] { return stopping || stall_epoch != epoch; })) {
      if (fd >= 0 && peer_closed(fd)) {
        ++stalls_left_by_peer;
        cv.notify_all();
        return;
      }
    }
  }

  // Looks for a script for the exact method first, then for one that takes any method. Returns a
  // copy of the responder, so handle() runs it without holding `mu`; a responder may itself call
  // the server's methods, and a test may replace the script meanwhile.
  std::optional<Responder> pick(const std::string& path, const std::string& method) {
    std::lock_guard lk(mu);
    for (const auto& key : {std::pair{path, method}, std::pair{path, std::string()}}) {
      auto it = scripts.find(key);
      if (it == scripts.end()) continue;
      Script& s = it->second;
      // With two replies, successive requests get index 0, 1, 1, 1 and so on.
      std::size_t i = std::min(s.used, s.replies.size() - 1);
      ++s.used;
      return s.replies[i];
    }
    return std::nullopt;
  }

  void handle(const httplib::Request& req, httplib::Response& res);
};

namespace {

// Counts a body in progress for as long as its provider lives.
struct Progress {
  HttpsServer::Impl* impl;
  explicit Progress(HttpsServer::Impl* i) : impl(i) {
    std::lock_guard lk(impl->mu);
    ++impl->in_progress;
  }
  ~Progress() {
    std::lock_guard lk(impl->mu);
    --impl->in_progress;
  }
};

}  // namespace

// Runs on several pool threads at once. The request is logged before the answer is chosen, so a
// test can see it arrive even when the reply is delayed or stalls.
void HttpsServer::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  for (const auto& [n, v] : req.headers) {
    // The library adds these four entries to the header map itself; the client did not send them.
    if (n == "REMOTE_ADDR" || n == "REMOTE_PORT" || n == "LOCAL_ADDR" || n == "LOCAL_PORT") continue;
    rec.headers.emplace_back(n, v);
  }
  rec.body = req.body;
  rec.remote_port = req.remote_port;
  {
    std::lock_guard lk(mu);
    log.push_back(rec);
  }
  cv.notify_all();

  auto responder = pick(req.path, req.method);
  Reply reply = responder ? (*responder)(rec) : Reply::status_only(404);
  // If the server stops during the delay, the scripted status, headers and body are not applied.
  if (reply.delay.count() > 0 && !sleep(reply.delay)) return;
  res.status = reply.status;
  for (auto& [n, v] : reply.headers) res.headers.emplace(n, v);

  // The library calls the providers after this function has returned, so the reply has to live on
  // the heap, and each provider keeps it alive through its own copy of the pointer.
  auto shared = std::make_shared<Reply>(std::move(reply));
  const Reply& r = *shared;
  // The providers below set a content-type of their own; only the script's counts.
  std::string content_type;
  // Must run after a provider is set, because setting it is what adds the library's header. It
  // removes the Content-Type entries and puts back those from the script.
  auto own_content_type = [&] {
    res.headers.erase("Content-Type");
    for (auto& [n, v] : r.headers) {
      if (iequals(n, "Content-Type")) res.headers.emplace(n, v);
    }
  };
  if (r.framing == Reply::Framing::Length) {
    // A 10-byte body with declared_length 100 gives actual 10 and declared 100: the client is
    // promised 100 bytes, gets 10, and the next provider call cuts the connection. With
    // declared_length 4, only the first 4 bytes are sent.
    const std::uint64_t actual = r.generated ? *r.generated : r.body.size();
    const std::uint64_t declared = r.declared_length.value_or(actual);
    if (declared == 0 && !r.stall) {
      res.headers.emplace("Content-Length", "0");
      return;
    }
    // The library may copy the provider, so the count is held by a shared pointer: it goes up once
    // here and down once, when the last copy is destroyed.
    auto progress = std::make_shared<Progress>(this);
    res.set_content_provider(
        std::size_t(declared), content_type,
        [this, shared, progress, actual, declared, peer = req.remote_port](std::size_t offset, std::size_t length,
                                                                           httplib::DataSink& sink) {
          const Reply& r = *shared;
          // The library stops asking once `declared` bytes are written, so a stall with this
          // framing needs a declared_length above the body's size.
          if (offset >= actual) {
            if (r.stall || declared > actual) {
              if (r.stall) stall(peer);
              return false;  // cut the connection short of the declared length
            }
            return true;
          }
          // Limited by what the library still wants, what the body still has, and the piece size.
          // A generated body of 150000 bytes with the default piece size goes out as 65536, 65536
          // and 18928 bytes.
          std::size_t n = std::min<std::uint64_t>({length, actual - offset, std::uint64_t(r.piece_size)});
          if (offset > 0 && r.pause.count() > 0 && !sleep(r.pause)) return false;
          // The temporary string lives until the end of the full expression, which covers the
          // write.
          bool ok = r.generated ? sink.write(HttpsServer::pattern_bytes(offset, n).data(), n)
                                : sink.write(r.body.data() + offset, n);
          return ok;
        });
    own_content_type();
    return;
  }
  auto progress = std::make_shared<Progress>(this);
  // Used for both Chunked and Close framing. One call writes all the pieces, so the offset
  // argument is ignored.
  auto writer = [this, shared, progress, peer = req.remote_port](std::size_t, httplib::DataSink& sink) {
    const Reply& r = *shared;
    for (std::size_t i = 0; i < r.pieces.size(); ++i) {
      if (i > 0 && r.pause.count() > 0 && !sleep(r.pause)) return false;
      // In chunked coding a chunk of length zero marks the end of the body, so an empty piece is
      // not written. Its pause still counts: "a", "", "b" with 50ms puts 100ms between the two
      // letters.
      if (!r.pieces[i].empty() && !sink.write(r.pieces[i].data(), r.pieces[i].size())) return false;
    }
    if (r.stall) {
      stall(peer);
      // Returning without done() leaves the body unfinished, so a chunked client sees a broken
      // transfer and not a normal end.
      return false;
    }
    // Tells the library that the body is complete. Without it the writer would be called again and
    // would send the pieces a second time.
    sink.done();
    return true;
  };
  if (r.framing == Reply::Framing::Chunked) {
    res.set_chunked_content_provider(content_type, writer);
  } else {
    res.set_content_provider(content_type, writer);
  }
  own_content_type();
}

HttpsServer::HttpsServer() : impl_(std::make_unique<Impl>()) {
  auto& s = impl_->server;
  // A connection holds a pool thread for as long as it is open, stalled ones included, so this is
  // also how many connections can be served at once. The library deletes the pool.
  s.new_task_queue = [] { return new httplib::ThreadPool(32); };
  s.set_keep_alive_max_count(1000);
  s.set_keep_alive_timeout(1);
  s.set_read_timeout(30);
  s.set_write_timeout(30);
  s.set_tcp_nodelay(true);  // no delayed-ACK pause between an answer's head and body
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  // The patterns match any path, because the choice is made in pick(), where scripts can change
  // while the server runs.
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Patch(".*", handler);
  s.Delete(".*", handler);
  s.Options(".*", handler);
  // Binding before the thread starts makes the port known to handlers and to the test from the
  // beginning.
  impl_->port = s.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("https server: cannot bind 127.0.0.1");
  // The wait that follows matters for the destructor too: stop() acts on a running server, so a
  // stop before the listening loop had begun could leave join() waiting.
  impl_->thread = std::thread([impl = impl_.get()] { impl->server.listen_after_bind(); });
  while (!s.is_running()) std::this_thread::sleep_for(1ms);
}

namespace {

// Shuts down (without closing: the server's threads still own them) this
// process's accepted connections on `port`, so that connections a client
// keeps alive do not hold the server's stop for its keep-alive time-out.
void shut_down_connections(int port) {
  for_each_connection(port, [](int fd, int) { ::shutdown(fd, SHUT_RDWR); });
}

}  // namespace

// The order matters. Setting `stopping` ends sleeps and stalls, stop() ends the accepting of
// connections, and only then are the open ones shut down, so that none is accepted after the
// sweep. join() comes last, while Impl is still alive for the handlers.
HttpsServer::~HttpsServer() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  shut_down_connections(impl_->port);
  if (impl_->thread.joinable()) impl_->thread.join();
}

int HttpsServer::port() const { return impl_->port; }
std::string HttpsServer::origin() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
std::string HttpsServer::url(std::string_view path) const { return origin() + std::string(path); }

// Each request gets its own copy of the reply, so handle() can move from it without using up the
// script.
void HttpsServer::on(std::string path, Reply reply, std::string method) {
  on(std::move(path), Responder([reply](const RecordedRequest&) { return reply; }), std::move(method));
}

// Replacing a script also sets its count back to 0.
void HttpsServer::on(std::string path, Responder responder, std::string method) {
  std::lock_guard lk(impl_->mu);
  impl_->scripts[{std::move(path), std::move(method)}] = Script{{std::move(responder)}, 0};
}

void HttpsServer::on_sequence(std::string path, std::vector<Reply> replies, std::string method) {
  // With no replies, size() - 1 in pick() would wrap round to a huge value and index 0 would be
  // read from an empty vector.
  if (replies.empty()) throw std::invalid_argument("on_sequence needs a reply");
  Script s;
  for (auto& r : replies) s.replies.push_back([r](const RecordedRequest&) { return r; });
  std::lock_guard lk(impl_->mu);
  impl_->scripts[{std::move(path), std::move(method)}] = std::move(s);
}

std::vector<RecordedRequest> HttpsServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

std::vector<RecordedRequest> HttpsServer::requests_to(std::string_view path) const {
  std::lock_guard lk(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Takes no lock itself, since requests_to() does and the mutex is not recursive.
std::size_t HttpsServer::count(std::string_view path) const { return requests_to(path).size(); }

// Counts from the start of the log, not from this call, so requests that have already arrived
// satisfy it at once. Returns false on time-out.
bool HttpsServer::wait_for_requests(std::string_view path, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] {
    return std::size_t(std::count_if(impl_->log.begin(), impl_->log.end(),
                                     [&](const RecordedRequest& r) { return r.path == path; })) >= n;
  });
}

// The total includes stalls already released: to wait for a second stall after a release, pass 2.
bool HttpsServer::wait_stalled(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->stalls_reached >= n; });
}

bool HttpsServer::wait_stalls_left_by_peer(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->stalls_left_by_peer >= n; });
}

void HttpsServer::release_stalls() {
  {
    std::lock_guard lk(impl_->mu);
    ++impl_->stall_epoch;
  }
  impl_->cv.notify_all();
}

// A body counts from the moment handle() sets its provider, and until the library drops that
// provider, which may be shortly after the last byte was sent.
std::size_t HttpsServer::bodies_in_progress() const {
  std::lock_guard lk(impl_->mu);
  return impl_->in_progress;
}

// ---- SilentServer -----------------------------------------------------------------

struct SilentServer::State {
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::thread thread;
  mutable std::mutex mu;
  std::vector<int> accepted;
};

SilentServer::SilentServer() : s_(std::make_shared<State>()) {
  s_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is 0, which lets the kernel choose a free one; getsockname then writes the
  // chosen port back into `addr`.
  if (s_->listen_fd < 0 || ::bind(s_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s_->listen_fd, 64) != 0 || ::getsockname(s_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(s_->wake, O_CLOEXEC) != 0) {
    throw std::runtime_error("silent server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  s_->thread = std::thread([s = s_] {
    for (;;) {
      pollfd fds[2] = {{s->listen_fd, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Looked at before the listening socket, so a wake-up ends the thread even when clients are
      // still queuing.
      if (fds[1].revents) return;
      int c = ::accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        std::lock_guard lk(s->mu);
        s->accepted.push_back(c);
      }
    }
  });
}

// The byte in the pipe wakes the poll, which has no time-out of its own. After the join nothing
// else uses the descriptors, so they are closed without the lock.
SilentServer::~SilentServer() {
  char b = 1;
  (void)!::write(s_->wake[1], &b, 1);
  if (s_->thread.joinable()) s_->thread.join();
  for (int fd : s_->accepted) ::close(fd);
  ::close(s_->listen_fd);
  ::close(s_->wake[0]);
  ::close(s_->wake[1]);
}

// Accepted descriptors are kept until the destructor, so connections that the client has since
// closed still count.
std::size_t SilentServer::connections() const {
  std::lock_guard lk(s_->mu);
  return s_->accepted.size();
}

int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound but never listening: the port stays free for a while
  return ntohs(addr.sin_port);
}

}  // namespace nuvra::test
