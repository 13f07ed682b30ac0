// The loopback HTTP server through which media elements reach the custom
// URI schemes (their GStreamer pipeline cannot read a custom scheme): bound
// to 127.0.0.1 on a random port, every path begins with a per-run secret
// (compared in constant time), the Host field must name that address, and
// each request is answered by the scheme's own handler, unchanged (status,
// headers including the range answers, body). GET, HEAD and OPTIONS only.
//
// Any local account can connect, so the server accepts connections itself
// and keeps them bounded (Limits): at most 128 open (a newcomer displaces the
// oldest connection that is waiting for a request, one that never sent the
// secret first), a request's headers must arrive within 5 s of the
// connection, a kept-alive connection is closed after 15 s without a request, a client that hangs up while no
// request is being answered is let go at once, and a request without the
// secret closes its connection once it has its answer.
//
// The handler is offered to answer with an open file (UriRequest::accepts_file);
// such a body goes from the page cache to the socket with sendfile
// (media_body.h).
#pragma once

#include <libsoup/soup.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace nuvra::platform::linux_gtk {

class MediaServer {
 public:
  struct Limits {
    std::size_t max_connections = 128;
    gint64 header_deadline_ms = 5000;
    gint64 idle_deadline_ms = 15000;
  };
  // Deeper than any flood one account can hold open, so a connect of the page
  // is never dropped for a full queue (the kernel caps it at somaxconn).
  static constexpr int kBacklog = 4096;
  static constexpr guint kSweepMs = 250;

  using Handler = std::function<void(const std::string& scheme, UriRequest req, UriResponder respond)>;
  // `post` queues work on the server's main loop (responders may run anywhere).
  MediaServer(std::vector<std::string> schemes, Handler handler, std::function<void(std::function<void()>)> post);
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // Before start(); tests shorten the deadlines.
  void set_limits(Limits limits) { limits_ = limits; }
  // Listens on 127.0.0.1:0 on the thread-default main context.
  Expected<void, std::string> start();

  // "http://127.0.0.1:PORT" (for the security policy).
  const std::string& origin() const { return origin_; }
  // The prefix that replaces "<scheme>://localhost/" for media elements.
  std::string prefix_for(const std::string& scheme) const;
  const std::string& secret() const { return secret_; }
  // Connections open now (tests watch it).
  std::size_t connection_count() const { return conns_.size(); }

 private:
  struct Conn {
    GSocketConnection* stream = nullptr;  // our reference; closing it frees the descriptor
    gint64 since = 0;                     // accepted (monotonic, microseconds)
    gint64 deadline = 0;                  // while waiting for a request
    bool busy = false;                    // a request is being read or answered
    bool trusted = false;                 // the request being answered carried the secret
    bool proven = false;                  // some request on it carried the secret
  };
  static constexpr int kAcceptBatch = 64;
  static gboolean on_ready(GSocket* listener, GIOCondition, gpointer self);
  void accept(GSocketConnection* c);
  Conn* conn_of(SoupServerMessage* msg);
  void request_read(SoupServerMessage* msg);
  void request_done(SoupServerMessage* msg, bool aborted);
  void trust(SoupServerMessage* msg);
  void sweep();
  void drop(std::map<int, Conn>::iterator it);

  static void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self);
  void handle(SoupServerMessage* msg, const std::string& path);

  std::vector<std::string> schemes_;
  Handler handler_;
  std::function<void(std::function<void()>)> post_;
  SoupServer* server_ = nullptr;
  GSocket* listener_ = nullptr;
  GSource* acceptor_ = nullptr;
  GSource* sweeper_ = nullptr;
  Limits limits_;
  std::map<int, Conn> conns_;  // by the client's loopback port
  std::string secret_;
  std::string origin_;
  std::string host_;
};

}  // namespace nuvra::platform::linux_gtk
