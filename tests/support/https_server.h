// A scripted HTTPS server on loopback for tests: 127.0.0.1, a free port, the
// server certificate of the test CA (test_ca.h; hosts under test trust it
// through SSL_CERT_FILE, see trust_test_ca_env). Each test scripts the
// answers by path: status, headers, bodies with or without a declared length,
// declared lengths that the body does not reach (the connection is cut),
// generated bodies of any size, chunked or close-delimited bodies written
// piece by piece with pauses, delays, redirects, and bodies that stall with
// the connection open. Every request is recorded (method, path, query,
// headers, body) and can be waited for.
//
//   test::HttpsServer server;
//   server.on("/a.png", test::Reply::text("PNG", "image/png"));
//   server.on("/old", test::Reply::redirect("/a.png"));
//   server.on("/sse", test::Reply::stream({"data: 1\n\n", "data: 2\n\n"}, 50ms, "text/event-stream"));
//   host.call("fetch_bytes", {{"url", server.url("/a.png")}});
//   server.requests_to("/a.png")[0].header("user-agent");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvra::test {

using namespace std::chrono_literals;

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent: path and query
  // As received, except that the server library drops headers with an empty
  // value and percent-decodes values.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;  // the client's side of the connection (equal ports: a reused connection)
  // First value of a header (case-insensitive name).
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  enum class Framing {
    Length,   // content-length: the size of the body (or declared_length)
    Chunked,  // transfer-encoding: chunked, one chunk per piece
    Close,    // neither: the body ends when the server closes the connection
  };

  int status = 200;
  // Sent as given. A body without a content-type here goes out as
  // "text/plain" (the server library insists on one).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                        // Length framing, with `generated` unset
  std::optional<std::uint64_t> generated;  // a body of this many pattern_bytes in place of `body`
  std::size_t piece_size = 64 * 1024;      // the writes of a generated body
  Framing framing = Framing::Length;
  // Length framing: the content-length to announce. When it is more than the
  // body, the server sends the body and then cuts the connection.
  std::optional<std::uint64_t> declared_length;
  std::vector<std::string> pieces;     // Chunked and Close framing, written in order
  std::chrono::milliseconds pause{0};  // before each piece after the first (and each generated write)
  std::chrono::milliseconds delay{0};  // before the status line
  // After the body (with Length framing: after the part of the body short of
  // declared_length): keep the connection open and send nothing more until
  // release_stalls() or the server stops; then the connection is cut.
  bool stall = false;

  Reply& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }

  static Reply text(std::string body, std::string content_type = "text/plain; charset=utf-8", int status = 200);
  static Reply json(std::string body, int status = 200);
  static Reply status_only(int status);
  static Reply redirect(std::string location, int status = 302);
  // A generated body of `size` bytes, with content-length.
  static Reply bytes(std::uint64_t size, std::string content_type = "application/octet-stream");
  // A chunked body written piece by piece with `pause` in between.
  static Reply stream(std::vector<std::string> pieces, std::chrono::milliseconds pause,
                      std::string content_type = "text/event-stream");
};

using Responder = std::function<Reply(const RecordedRequest&)>;

class HttpsServer {
 public:
  HttpsServer();
  ~HttpsServer();  // ends stalled bodies, stops, joins
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const;
  std::string origin() const;                    // "https://127.0.0.1:{port}"
  std::string url(std::string_view path) const;  // origin() + path

  // Answers for a path (exact, query ignored), any method unless `method` is
  // given. Later scripts for the same path and method replace earlier ones.
  // Requests to an unscripted path get 404.
  void on(std::string path, Reply reply, std::string method = "");
  void on(std::string path, Responder responder, std::string method = "");
  // Successive requests get successive replies; the last one repeats.
  void on_sequence(std::string path, std::vector<Reply> replies, std::string method = "");

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::size_t count(std::string_view path) const;
  // Waits until at least `n` requests to `path` have arrived.
  bool wait_for_requests(std::string_view path, std::size_t n, std::chrono::milliseconds timeout = 60s) const;

  // Waits until bodies have reached their stall `n` times since the server
  // started. A release only ends the stalls reached before it.
  bool wait_stalled(std::size_t n = 1, std::chrono::milliseconds timeout = 120s) const;
  // Waits until clients have closed `n` stalled connections since the server
  // started.
  bool wait_stalls_left_by_peer(std::size_t n, std::chrono::milliseconds timeout = 60s) const;
  // Ends every stalled body now: its connection is cut.
  void release_stalls();
  // Bodies being written right now (a client that stops reading, or a
  // stalled body, keeps one in progress).
  std::size_t bodies_in_progress() const;

  // The generated body: byte i is pattern_byte(i).
  static char pattern_byte(std::uint64_t i);
  static std::string pattern_bytes(std::uint64_t offset, std::size_t n);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Accepts TCP connections on 127.0.0.1 and never answers, not even the TLS
// handshake: a server that a client cannot finish connecting to.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return port_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::size_t connections() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
  int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (connections are refused).
int closed_port();

}  // namespace nuvra::test
