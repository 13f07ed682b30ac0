#include "platform/linux/media_server.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/linux/ipc_rules.h"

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
  if (server_) {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
}

Expected<void, std::string> MediaServer::start() {
  server_ = soup_server_new("server-header", "", nullptr);
  soup_server_add_handler(server_, nullptr, &MediaServer::on_request, this, nullptr);
  GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* addr = g_inet_socket_address_new(lo, 0);
  g_object_unref(lo);
  GError* err = nullptr;
  bool ok = soup_server_listen(server_, addr, SoupServerListenOptions(0), &err);
  g_object_unref(addr);
  if (!ok) {
    std::string msg = err ? err->message : "cannot listen";
    g_clear_error(&err);
    return make_unexpected(msg);
  }
  GSList* uris = soup_server_get_uris(server_);
  int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : -1;
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  if (port <= 0) return make_unexpected(std::string("the media server has no port"));
  host_ = "127.0.0.1:" + std::to_string(port);
  origin_ = "http://" + host_;
  return {};
}

std::string MediaServer::prefix_for(const std::string& scheme) const { return origin_ + "/" + secret_ + "/" + scheme + "/"; }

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
    post([pending, shared, head] {
      if (pending->marks->gone || pending->marks->answered) return;
      pending->marks->answered = true;
      SoupServerMessage* m = pending->msg;
      SoupMessageHeaders* out = soup_server_message_get_response_headers(m);
      std::string type;
      std::optional<goffset> length;
      for (const auto& h : shared->headers) {
        if (g_ascii_strcasecmp(h.name.c_str(), "Content-Type") == 0) type = h.value;
        else if (g_ascii_strcasecmp(h.name.c_str(), "Content-Length") == 0) length = g_ascii_strtoll(h.value.c_str(), nullptr, 10);
        else soup_message_headers_append(out, h.name.c_str(), h.value.c_str());
      }
      soup_server_message_set_status(m, shared->status, nullptr);
      auto* body = new Bytes(std::move(shared->body));
      GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                                 [](gpointer p) { delete static_cast<Bytes*>(p); }, body);
      if (!type.empty()) soup_message_headers_set_content_type(out, type.c_str(), nullptr);
      soup_message_body_append_bytes(soup_server_message_get_response_body(m), bytes);
      g_bytes_unref(bytes);
      // A HEAD answer keeps the length the handler announced.
      if (head && length) soup_message_headers_set_content_length(out, *length);
      soup_server_message_unpause(m);
    });
  });
}

}  // namespace nuvra::platform::linux_gtk
