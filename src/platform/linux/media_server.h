// The loopback HTTP server through which media elements reach the custom
// URI schemes (their GStreamer pipeline cannot read a custom scheme): bound
// to 127.0.0.1 on a random port, every path begins with a per-run secret
// (compared in constant time), the Host field must name that address, and
// each request is answered by the scheme's own handler, unchanged (status,
// headers including the range answers, body). GET, HEAD and OPTIONS only.
//
// A small HTTP/1.1 server of its own on the main loop, as a static file
// server is: strict request heads (16 KiB, 100 fields, CRLF lines, no
// folding, one length however often repeated, no request body: a request
// with one is answered and its connection closed, one that expects 100
// (Continue) gets its final answer instead), keep-alive and pipelining, the head and a small body in
// one write, a file body with sendfile straight from the handler's open file
// (media_body.h), and the answer written within the handler's call when it
// answers there.
//
// Any local account can connect, so the server keeps its connections bounded
// (Limits): at most 128 open (a newcomer displaces the oldest connection that
// is waiting for a request, one that never sent the secret first, else the
// oldest answer that has sent nothing for 1 s; while none can go, and while
// the process is out of descriptors, newcomers wait in the listen queue and
// are tried again at each sweep), a request's head must arrive within 5 s of the
// connection, a kept-alive connection is closed after 15 s without a request,
// an answer that sends nothing for 60 s is ended, a client that hangs up
// while no request is being answered is let go at once, and a request without
// the secret closes its connection once it has its answer.
#pragma once

#ifndef NUVRA_BUILDING_PLATFORM_LINUX
#error "platform/linux/media_server.h is private to nuvra_platform_linux"
#endif

#include <glib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/glib/glib_ptr.h"
#include "platform/uri_scheme.h"
#include "platform/values.h"
#include "runtime/expected.h"
#include "runtime/fd.h"

namespace nuvra::platform::linux_gtk {

class MediaServer {
 public:
  struct Limits {
    std::size_t max_connections = 128;
    gint64 header_deadline_ms = 5000;
    gint64 idle_deadline_ms = 15000;
    // An answer whose bytes stop leaving: ended after this long (a media
    // element reads on while paused until it has what it buffers, then drops
    // the connection itself, so only a dead or hostile reader stalls long).
    gint64 write_deadline_ms = 60000;
    // With every slot taken, an answer stalled this long makes room.
    gint64 stall_grace_ms = 1000;
  };
  // Deeper than any flood one account can hold open, so a connect of the page
  // is never dropped for a full queue (the kernel caps it at somaxconn).
  static constexpr int kBacklog = 4096;
  static constexpr guint kSweepMs = 250;
  static constexpr std::size_t kMaxHead = 16384;
  static constexpr std::size_t kMaxFields = 100;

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
  // Whether the listener is watched now (tests watch it).
  bool accepting() const { return accepting_; }

  struct Conn;
  struct Ticket;

 private:
  static constexpr int kAcceptBatch = 64;
  void on_ready();
  void accept_one(rt::Fd fd);
  // The connection a newcomer displaces when every slot is taken (null: none may go).
  Conn* displaceable(gint64 now);
  void set_accepting(bool on);
  void keep_sweeping();
  void sweep();
  void drop(std::uint64_t id);

  // Each returns false once the connection is gone.
  bool on_io(Conn& c, GIOCondition cond);
  bool read_more(Conn& c);
  bool serve_buffered(Conn& c);
  int serve_one(Conn& c);
  bool refuse(Conn& c, int status);
  bool dispatch(Conn& c, std::string_view method, std::string_view target, std::vector<Header> headers);
  bool answer(Conn& c, UriResponse res);
  bool write_out(Conn& c);
  bool finish_answer(Conn& c);
  void deliver(std::uint64_t id, std::uint64_t serial, UriResponse res);
  void read_in_done(std::uint64_t id, std::uint64_t serial, bool ok);
  void watch(Conn& c, GIOCondition cond);

  std::vector<std::string> schemes_;
  Handler handler_;
  std::function<void(std::function<void()>)> post_;
  // What posted work finds of the server: null once it is gone.
  std::shared_ptr<MediaServer*> self_;
  std::thread::id loop_thread_;
  GMainContext* context_ = nullptr;
  rt::Fd listener_;
  glib::OwnedSource acceptor_;
  gpointer acceptor_tag_ = nullptr;
  bool accepting_ = true;
  glib::OwnedSource sweeper_;
  Limits limits_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::unique_ptr<Conn>> conns_;  // by id: oldest first
  std::string secret_;
  std::string origin_;
  std::string host_;
};

}  // namespace nuvra::platform::linux_gtk
