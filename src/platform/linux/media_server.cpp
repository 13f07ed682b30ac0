#include "platform/linux/media_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/linux/ipc_rules.h"
#include "platform/linux/media_body.h"

namespace nuvra::platform::linux_gtk {

namespace {

void respond_plain(SoupServerMessage* msg, int status);

// A paused message and whether its client is still there. Its last owner may
// be any thread (a responder goes wherever the handler took it), so the
// message is let go on the server's loop, and one whose responder was
// dropped unanswered is answered 500 there instead of hanging paused.
struct Pending {
  struct Marks {
    bool gone = false;
    bool answered = false;
  };
  SoupServerMessage* msg;
  std::function<void(std::function<void()>)> post;
  Marks* marks = new Marks;  // read and written on the loop only
  gulong handlers[2] = {0, 0};
  Pending(SoupServerMessage* m, std::function<void(std::function<void()>)> p)
      : msg(SOUP_SERVER_MESSAGE(g_object_ref(m))), post(std::move(p)) {
    auto mark = +[](SoupServerMessage*, gpointer p) { static_cast<Marks*>(p)->gone = true; };
    handlers[0] = g_signal_connect(msg, "disconnected", G_CALLBACK(mark), marks);
    handlers[1] = g_signal_connect(msg, "finished", G_CALLBACK(mark), marks);
  }
  ~Pending() {
    post([m = msg, marks = marks, h0 = handlers[0], h1 = handlers[1]] {
      g_signal_handler_disconnect(m, h0);
      g_signal_handler_disconnect(m, h1);
      if (!marks->answered && !marks->gone) {
        respond_plain(m, SOUP_STATUS_INTERNAL_SERVER_ERROR);
        soup_server_message_unpause(m);
      }
      g_object_unref(m);
      delete marks;
    });
  }
};

void respond_plain(SoupServerMessage* msg, int status) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, nullptr, SOUP_MEMORY_STATIC, nullptr, 0);
}

}  // namespace

MediaServer::MediaServer(std::vector<std::string> schemes, Handler handler,
                         std::function<void(std::function<void()>)> post)
    : schemes_(std::move(schemes)), handler_(std::move(handler)), post_(std::move(post)), secret_(random_hex(32)) {}

MediaServer::~MediaServer() {
  if (sweeper_) {
    g_source_destroy(sweeper_);
    g_source_unref(sweeper_);
  }
  if (acceptor_) {
    g_source_destroy(acceptor_);
    g_source_unref(acceptor_);
  }
  if (listener_) {
    g_socket_close(listener_, nullptr);
    g_object_unref(listener_);
  }
  if (server_) g_signal_handlers_disconnect_by_data(server_, this);
  while (!conns_.empty()) drop(conns_.begin());
  if (server_) {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
}

namespace {

// libsoup keeps a connection alive after an answer only while the server has
// a listener of its own; without one every request would cost a connection.
// It gets one that nobody can reach: a Unix socket whose path is removed as
// soon as it listens (its folder private until then).
bool add_unreachable_listener(SoupServer* server) {
  gchar* dir = g_dir_make_tmp("nuvra-media-XXXXXX", nullptr);
  if (!dir) return false;
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  const std::string path = std::string(dir) + "/s";
  GSocket* s = nullptr;
  if (path.size() < sizeof where.sun_path) {
    std::memcpy(where.sun_path, path.c_str(), path.size() + 1);
    s = g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr);
  }
  GSocketAddress* a = s ? g_socket_address_new_from_native(&where, sizeof where) : nullptr;
  const bool ok = a && g_socket_bind(s, a, FALSE, nullptr) && g_socket_listen(s, nullptr);
  ::unlink(path.c_str());
  ::rmdir(dir);
  g_free(dir);
  const bool listening = ok && soup_server_listen_socket(server, s, SoupServerListenOptions(0), nullptr);
  if (a) g_object_unref(a);
  if (s) g_object_unref(s);
  return listening;
}

}  // namespace

Expected<void, std::string> MediaServer::start() {
  server_ = soup_server_new("server-header", "", nullptr);
  if (!add_unreachable_listener(server_)) {
    std::fprintf(stderr, "nuvra: the media server keeps no connection alive\n");
  }
  soup_server_add_handler(server_, nullptr, &MediaServer::on_request, this, nullptr);
  g_signal_connect(server_, "request-read", G_CALLBACK(+[](SoupServer*, SoupServerMessage* m, gpointer self) {
                     static_cast<MediaServer*>(self)->request_read(m);
                   }),
                   this);
  g_signal_connect(server_, "request-finished", G_CALLBACK(+[](SoupServer*, SoupServerMessage* m, gpointer self) {
                     static_cast<MediaServer*>(self)->request_done(m, false);
                   }),
                   this);
  g_signal_connect(server_, "request-aborted", G_CALLBACK(+[](SoupServer*, SoupServerMessage* m, gpointer self) {
                     static_cast<MediaServer*>(self)->request_done(m, true);
                   }),
                   this);

  // Our own listener, so that every connection is counted and can be closed.
  // Accepting runs below every other source of the loop: a client that
  // connects without end must not starve the windows and the webviews.
  GError* err = nullptr;
  listener_ = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &err);
  GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* addr = g_inet_socket_address_new(lo, 0);
  g_object_unref(lo);
  bool ok = listener_ != nullptr;
  if (ok) {
    g_socket_set_blocking(listener_, FALSE);
    g_socket_set_listen_backlog(listener_, kBacklog);
    ok = g_socket_bind(listener_, addr, FALSE, &err) && g_socket_listen(listener_, &err);
  }
  g_object_unref(addr);
  if (!ok) {
    std::string msg = err ? err->message : "cannot listen";
    g_clear_error(&err);
    return make_unexpected(msg);
  }
  GSocketAddress* bound = g_socket_get_local_address(listener_, nullptr);
  int port =
      bound && G_IS_INET_SOCKET_ADDRESS(bound) ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound)) : -1;
  if (bound) g_object_unref(bound);
  if (port <= 0) return make_unexpected(std::string("the media server has no port"));
  acceptor_ = g_socket_create_source(listener_, G_IO_IN, nullptr);
  g_source_set_priority(acceptor_, G_PRIORITY_LOW);
  g_source_set_callback(acceptor_, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&MediaServer::on_ready)),
                        this, nullptr);
  g_source_attach(acceptor_, g_main_context_get_thread_default());

  sweeper_ = g_timeout_source_new(kSweepMs);
  g_source_set_callback(
      sweeper_,
      [](gpointer self) -> gboolean {
        static_cast<MediaServer*>(self)->sweep();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(sweeper_, g_main_context_get_thread_default());

  host_ = "127.0.0.1:" + std::to_string(port);
  origin_ = "http://" + host_;
  return {};
}

gboolean MediaServer::on_ready(GSocket* listener, GIOCondition, gpointer self) {
  // The queue in batches, so that waiting connects are taken quickly.
  for (int i = 0; i < kAcceptBatch; ++i) {
    GSocket* s = g_socket_accept(listener, nullptr, nullptr);
    if (!s) break;  // nothing waiting, or the system refused (it is tried again)
    GSocketConnection* c = g_socket_connection_factory_create_connection(s);
    g_object_unref(s);
    static_cast<MediaServer*>(self)->accept(c);
    g_object_unref(c);
  }
  return G_SOURCE_CONTINUE;
}

namespace {

int port_of(GSocketAddress* a) {
  return a && G_IS_INET_SOCKET_ADDRESS(a) ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(a)) : -1;
}

bool socket_closed(GSocketConnection* c) { return g_socket_is_closed(g_socket_connection_get_socket(c)); }

}  // namespace

void MediaServer::accept(GSocketConnection* c) {
  GSocketAddress* remote = g_socket_connection_get_remote_address(c, nullptr);
  GSocketAddress* local = g_socket_connection_get_local_address(c, nullptr);
  int port = port_of(remote);
  auto close_new = [&] {
    g_io_stream_close(G_IO_STREAM(c), nullptr, nullptr);
    if (remote) g_object_unref(remote);
    if (local) g_object_unref(local);
  };
  if (port <= 0 || !local) return close_new();
  for (auto it = conns_.begin(); it != conns_.end();) {
    auto next = std::next(it);
    // Closed ones, and one whose client port is taken again (so it is gone).
    if (it->first == port || socket_closed(it->second.stream)) drop(it);
    it = next;
  }
  if (conns_.size() >= limits_.max_connections) {
    // Make room by the oldest connection that waits for a request, preferring
    // one that never showed the secret; when every one is being answered the
    // newcomer goes.
    auto victim = conns_.end();
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      const Conn& k = it->second;
      if (k.busy) continue;
      if (victim == conns_.end() || (victim->second.proven && !k.proven) ||
          (victim->second.proven == k.proven && k.since < victim->second.since)) {
        victim = it;
      }
    }
    if (victim == conns_.end()) return close_new();
    drop(victim);
  }
  Conn k;
  k.stream = G_SOCKET_CONNECTION(g_object_ref(c));
  k.since = g_get_monotonic_time();
  k.deadline = k.since + limits_.header_deadline_ms * 1000;
  // In the table before libsoup has it: a request already waiting is read,
  // and may be answered, within the call, and its marks must find the
  // connection (else it counts as untrusted and is closed after its answer).
  conns_[port] = k;
  GError* err = nullptr;
  GIOStream* stream = media_connection_stream(c);
  const bool taken = soup_server_accept_iostream(server_, stream, local, remote, &err);
  g_object_unref(stream);
  if (!taken) {
    g_clear_error(&err);
    conns_.erase(port);
    g_object_unref(c);
    return close_new();
  }
  g_object_unref(remote);
  g_object_unref(local);
}

MediaServer::Conn* MediaServer::conn_of(SoupServerMessage* msg) {
  auto it = conns_.find(port_of(soup_server_message_get_remote_address(msg)));
  return it == conns_.end() ? nullptr : &it->second;
}

void MediaServer::request_read(SoupServerMessage* msg) {
  if (Conn* k = conn_of(msg)) k->busy = true;
}

void MediaServer::trust(SoupServerMessage* msg) {
  if (Conn* k = conn_of(msg)) k->trusted = k->proven = true;
}

void MediaServer::request_done(SoupServerMessage* msg, bool aborted) {
  auto it = conns_.find(port_of(soup_server_message_get_remote_address(msg)));
  if (it == conns_.end()) return;
  Conn& k = it->second;
  if (aborted || !k.trusted) {
    // Closing from inside the server's own signal would pull the stream from
    // under it; the sweep does it on the next turn.
    k.busy = false;
    k.deadline = 0;
    return;
  }
  k.busy = false;
  k.trusted = false;
  k.deadline = g_get_monotonic_time() + limits_.idle_deadline_ms * 1000;
}

void MediaServer::sweep() {
  const gint64 now = g_get_monotonic_time();
  for (auto it = conns_.begin(); it != conns_.end();) {
    auto next = std::next(it);
    Conn& k = it->second;
    bool go = socket_closed(k.stream);
    if (!go && !k.busy) {
      // Nothing is being answered: past its deadline, or the client hung up.
      struct pollfd p = {g_socket_get_fd(g_socket_connection_get_socket(k.stream)), POLLRDHUP, 0};
      go = now >= k.deadline || (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)));
    }
    if (go) drop(it);
    it = next;
  }
}

void MediaServer::drop(std::map<int, Conn>::iterator it) {
  GSocketConnection* c = it->second.stream;
  conns_.erase(it);
  // Closes the descriptor whatever the server still holds of the connection.
  g_io_stream_close(G_IO_STREAM(c), nullptr, nullptr);
  g_object_unref(c);
}

std::string MediaServer::prefix_for(const std::string& scheme) const {
  return origin_ + "/" + secret_ + "/" + scheme + "/";
}

void MediaServer::on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer self) {
  // The path as sent, still percent-encoded.
  const char* raw = g_uri_get_path(soup_server_message_get_uri(msg));
  static_cast<MediaServer*>(self)->handle(msg, raw ? raw : "");
}

void MediaServer::handle(SoupServerMessage* msg, const std::string& path) {
  SoupMessageHeaders* in = soup_server_message_get_request_headers(msg);
  const char* host = soup_message_headers_get_one(in, "Host");
  // "/<secret>/<scheme>/<rest>"
  if (!host || host_ != host || path.size() < secret_.size() + 2 || path[0] != '/' ||
      !secrets_equal(std::string_view(path).substr(1, secret_.size()), secret_) || path[secret_.size() + 1] != '/') {
    respond_plain(msg, SOUP_STATUS_NOT_FOUND);
    return;
  }
  trust(msg);
  std::string rest = path.substr(secret_.size() + 2);
  auto slash = rest.find('/');
  std::string scheme = rest.substr(0, slash);
  if (slash == std::string::npos || std::find(schemes_.begin(), schemes_.end(), scheme) == schemes_.end()) {
    respond_plain(msg, SOUP_STATUS_NOT_FOUND);
    return;
  }
  std::string method = soup_server_message_get_method(msg);
  if (method != "GET" && method != "HEAD" && method != "OPTIONS") {
    respond_plain(msg, SOUP_STATUS_METHOD_NOT_ALLOWED);
    return;
  }
  UriRequest req;
  req.method = method;
  req.accepts_file = true;
  GUri* uri = soup_server_message_get_uri(msg);
  req.uri = scheme + "://localhost" + rest.substr(slash);
  if (const char* q = g_uri_get_query(uri)) req.uri += std::string("?") + q;
  SoupMessageHeadersIter it;
  soup_message_headers_iter_init(&it, in);
  const char *name, *value;
  while (soup_message_headers_iter_next(&it, &name, &value)) {
    std::string n = name;
    if (g_ascii_strcasecmp(name, "Host") == 0) continue;
    req.headers.push_back({n, value});
  }
  soup_server_message_pause(msg);
  auto pending = std::make_shared<Pending>(msg, post_);
  bool head = method == "HEAD";
  auto post = post_;
  handler_(scheme, std::move(req), [pending, post, head](UriResponse res) {
    auto shared = std::make_shared<UriResponse>(std::move(res));
    post([pending, shared, head, post] {
      if (pending->marks->gone || pending->marks->answered) return;
      pending->marks->answered = true;
      SoupServerMessage* m = pending->msg;
      SoupMessageHeaders* out = soup_server_message_get_response_headers(m);
      std::string type;
      std::optional<goffset> length;
      for (const auto& h : shared->headers) {
        if (g_ascii_strcasecmp(h.name.c_str(), "Content-Type") == 0)
          type = h.value;
        else if (g_ascii_strcasecmp(h.name.c_str(), "Content-Length") == 0)
          length = g_ascii_strtoll(h.value.c_str(), nullptr, 10);
        else
          soup_message_headers_append(out, h.name.c_str(), h.value.c_str());
      }
      soup_server_message_set_status(m, shared->status, nullptr);
      if (!type.empty()) soup_message_headers_set_content_type(out, type.c_str(), nullptr);
      if (shared->file.fd && !head) {
        soup_message_headers_set_content_length(out, goffset(shared->file.length));
        if (shared->file.length > 0) send_file_body(m, std::move(shared->file), post);
      } else {
        auto* body = new Bytes(std::move(shared->body));
        GBytes* bytes = g_bytes_new_with_free_func(
            body->data(), body->size(), [](gpointer p) { delete static_cast<Bytes*>(p); }, body);
        // libsoup refuses an empty chunk (a critical warning); no body is no chunk.
        if (g_bytes_get_size(bytes) > 0)
          soup_message_body_append_bytes(soup_server_message_get_response_body(m), bytes);
        g_bytes_unref(bytes);
        // A HEAD answer keeps the length the handler announced.
        if (head && length) soup_message_headers_set_content_length(out, *length);
      }
      soup_server_message_unpause(m);
    });
  });
}

}  // namespace nuvra::platform::linux_gtk
