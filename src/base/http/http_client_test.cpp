// The HTTP client against the loopback HTTPS server: bodies as they arrive,
// pausing, cancellation, time-outs, refused headers, the trust store; the
// policy client's redirect rule.
#include "base/http/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/completion.h"
#include "runtime/memory.h"
#include "runtime/runtime.h"
#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/test_ca.h"
#include "support/thread_refusal.h"
#include "support/wait.h"

namespace nuvra::http {
namespace {

using namespace std::chrono_literals;
using test::HttpsServer;
using test::Reply;

// Drives a real HttpClient against an in-process HTTPS server. A test registers a reply under a
// path, builds a Request with at() and get(), blocks on send() for the head, then pulls the body
// with next_chunk() or read_all(). It checks both what the client returned and what the server
// recorded. The fixture builds a fresh server and client for each test, so counts and recorded
// requests start from nothing.
class HttpClientTest : public ::testing::Test {
 protected:
  // Declared first, so it takes effect before the server and the client are built and is undone
  // only after both are destroyed.
  test::ScopedEnv ca_env{test::trust_test_ca_env()};

  url::Url at(const HttpsServer& s, std::string path, std::string host = "127.0.0.1") {
    url::Url u;
    u.scheme = "https";
    u.host_kind = host == "127.0.0.1" ? url::HostKind::Ipv4 : url::HostKind::Domain;
    u.host = host;
    u.port = std::uint16_t(s.port());
    u.path = std::move(path);
    return u;
  }

  static Request get(url::Url u) {
    Request r;
    r.url = std::move(u);
    return r;
  }

  // next_chunk() has three outcomes: an error, an empty optional at the normal end, or some bytes.
  // An error is recorded as a test failure, and what arrived before it is still returned, so the
  // caller's own comparison runs too.
  static std::string read_all(Response& r) {
    std::string out;
    for (;;) {
      auto c = rt::block_on(r.next_chunk());
      EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text);
      if (!c || !*c) return out;
      out += **c;
    }
  }

  // Precedes the client, so the client is destroyed first and never outlives the server it talks
  // to.
  HttpsServer server;
  HttpClient client{ClientOptions{"test-http", 20s, std::nullopt, {}}};
};

TEST_F(HttpClientTest, ReadsStatusHeadersAndBody) {
  server.on("/a", Reply::text("hello", "text/plain").header("X-Thing", "1"));
  auto r = rt::block_on(client.send(get(at(server, "/a"))));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status(), 200);
  // header() gives a pointer that is null when the field is absent, so it is checked before it is
  // dereferenced. The two spellings show that the lookup ignores case.
  ASSERT_NE(r->header("x-thing"), nullptr);
  EXPECT_EQ(*r->header("X-THING"), "1");
  EXPECT_EQ(r->content_length(), 5u);
  EXPECT_EQ(read_all(*r), "hello");
  // No headers of the client's own.
  auto rec = server.requests_to("/a").at(0);
  EXPECT_FALSE(rec.header("accept"));
  EXPECT_FALSE(rec.header("user-agent"));
}

// A client whose thread the system refuses fails its requests, not the program.
TEST_F(HttpClientTest, AClientWithoutItsThreadFailsItsRequests) {
  server.on("/a", Reply::text("hello"));
  // The optional lets the client be built inside the scope that refuses threads and used after it.
  // Only the construction meets the refusal; the send runs when threads can start again.
  std::optional<HttpClient> starved;
  {
    test::RefuseThreads refuse;
    starved.emplace(ClientOptions{"test-starved", 20s, std::nullopt, {}});
    EXPECT_EQ(refuse.refused(), 1);
  }
  // The failure met during construction is reported here, as an ordinary error of the request, and
  // nothing reaches the server.
  auto r = rt::block_on(starved->send(get(at(server, "/a"))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidRequest);
  EXPECT_EQ(r.error().text, "HTTP client: its thread could not start: Resource temporarily unavailable");
  EXPECT_EQ(server.count("/a"), 0u);
}

TEST_F(HttpClientTest, LargeBodyArrivesIntactThroughPauses) {
  const std::uint64_t size = 8 << 20;
  server.on("/big", Reply::bytes(size));
  auto r = rt::block_on(client.send(get(at(server, "/big"))));
  ASSERT_TRUE(r);
  std::uint64_t got = 0;
  bool same = true;
  for (int i = 0;; ++i) {
    if (i == 0) std::this_thread::sleep_for(300ms);  // let the client fill and pause
    auto c = rt::block_on(r->next_chunk());
    ASSERT_TRUE(c);
    if (!*c) break;
    // The expected piece starts at the offset reached so far, so a lost, repeated or reordered
    // stretch shows up as a mismatch whatever the chunk sizes are. A flag is kept rather than
    // comparing with EXPECT_EQ, which would print whole chunks on failure.
    if (**c != HttpsServer::pattern_bytes(got, (*c)->size())) same = false;
    got += (*c)->size();
  }
  EXPECT_EQ(got, size);
  EXPECT_TRUE(same);
}

// read_body gathers the rest of an answer in one piece, whatever arrived
// before, and ends a body that passes its limit.
TEST_F(HttpClientTest, ReadBodyGathersTheRestAndEndsABodyPastItsLimit) {
  const std::uint64_t size = 3 << 20;
  server.on("/big", Reply::bytes(size));
  auto r = rt::block_on(client.send(get(at(server, "/big"))));
  ASSERT_TRUE(r);
  auto first = rt::block_on(r->next_chunk());
  ASSERT_TRUE(first && *first);
  std::this_thread::sleep_for(100ms);  // let more arrive, maybe up to a pause
  // The limit is the full size, although the first chunk is already taken, so the rest must fit.
  // Joining both parts and comparing from offset 0 proves that no byte was lost or doubled between
  // the two ways of reading.
  auto rest = rt::block_on(r->read_body(size));
  ASSERT_TRUE(rest) << rest.error().text;
  EXPECT_EQ(**first + *rest, HttpsServer::pattern_bytes(0, size));

  auto over = rt::block_on(client.send(get(at(server, "/big"))));
  ASSERT_TRUE(over);
  // The body is 3 MiB and the limit 1 MiB, so the call must fail with TooLarge instead of
  // returning the first 1 MiB as if it were the whole.
  auto cut = rt::block_on(over->read_body(1 << 20));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ErrorKind::TooLarge);
}

// Counts this process's threads by name through /proc, where each thread has a directory with its
// name in comm. The rfind from position 0 is a prefix test, so numbered names match as well. A
// thread that ends before its file is opened leaves the name empty and is not counted.
std::size_t task_threads() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("nuvra-task", 0) == 0) ++n;
  }
  return n;
}

// The request is taken by value because the coroutine runs on after spawn() returns and must own
// it. The client, the token and the counter are references, so they must outlive the task. Only a
// cancelled read is counted: a failed send, another error or a normal end leaves the total short.
rt::Task<void> wait_on_silent_stream(HttpClient& client, Request req, const rt::CancelToken& stop,
                                     std::atomic<int>& cancelled) {
  auto r = co_await client.send(std::move(req));
  if (!r) co_return;
  for (;;) {
    auto c = co_await r->next_chunk(&stop);
    if (!c) {
      if (c.error().cancelled()) ++cancelled;
      co_return;
    }
    if (!*c) co_return;
  }
}

// Requests that wait on the network are tasks that hold no thread: many
// silent streams wait at once on a pool of one thread a core, and each ends
// at once on its cancel.
TEST_F(HttpClientTest, SilentStreamsHoldNoThreadAndEndOnTheirCancel) {
  Reply stalled = Reply::stream({"first"}, 0ms);
  stalled.stall = true;
  server.on("/silent", stalled);
  constexpr int kStreams = 24;  // the test server's own threads are the limit
  rt::CancelToken stop;
  std::atomic<int> cancelled{0};
  for (int i = 0; i < kStreams; ++i)
    rt::spawn(wait_on_silent_stream(client, get(at(server, "/silent")), stop, cancelled));
  // Waits until all 24 replies have reached their silent part. Counting threads earlier could miss
  // streams that had not begun to wait.
  ASSERT_TRUE(server.wait_stalled(kStreams));
  // On eight cores, for example, the 24 waiting tasks may show at most eight task threads. One
  // blocked thread for each stream would break the bound.
  EXPECT_LE(task_threads(), rt::usable_cores());
  stop.cancel();
  // The tasks end on the pool's threads, some time after cancel() has returned, so the count is
  // polled rather than read once.
  EXPECT_TRUE(test::eventually([&] { return cancelled.load() == kStreams; }));
}

TEST_F(HttpClientTest, ChunkedPiecesArriveAsSent) {
  server.on("/s", Reply::stream({"one", "two", "three"}, 150ms));
  auto r = rt::block_on(client.send(get(at(server, "/s"))));
  ASSERT_TRUE(r);
  // A streamed reply does not announce its size, so the length is absent rather than zero.
  EXPECT_EQ(r->content_length(), std::nullopt);
  auto c = rt::block_on(r->next_chunk());
  // The 150ms gap between pieces lets the first be read alone. A client that held data back until
  // the end would hand over more than "one" here.
  ASSERT_TRUE(c && *c);
  EXPECT_EQ(**c, "one");
  EXPECT_EQ(read_all(*r), "twothree");
}

TEST_F(HttpClientTest, CancelEndsASilentStreamAtOnce) {
  Reply stalled = Reply::stream({"first"}, 0ms);
  stalled.stall = true;
  server.on("/silent", stalled);
  rt::CancelToken token;
  Request req = get(at(server, "/silent"));
  req.cancel = token;
  auto r = rt::block_on(client.send(std::move(req)));
  ASSERT_TRUE(r);
  auto first = rt::block_on(r->next_chunk());
  ASSERT_TRUE(first && *first);
  // The 200ms delay lets the main thread enter its second next_chunk() first, so the token fires
  // during the wait and not before it.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto next = rt::block_on(r->next_chunk());
  auto waited = std::chrono::steady_clock::now() - start;
  // Joined before any ASSERT, since an early return would destroy a joinable thread and terminate
  // the program.
  canceller.join();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, ErrorKind::Cancelled);
  // The wait includes the canceller's own 200ms; the rest of the two seconds is slack for a slow
  // machine.
  EXPECT_LT(waited, 2s);
}

TEST_F(HttpClientTest, SecondTokenCancelsOneRead) {
  Reply stalled = Reply::stream({"x"}, 0ms);
  stalled.stall = true;
  server.on("/silent", stalled);
  auto r = rt::block_on(client.send(get(at(server, "/silent"))));
  ASSERT_TRUE(r);
  ASSERT_TRUE(rt::block_on(r->next_chunk()));
  rt::CancelToken stream_cancel;
  // Fired before the read begins, so next_chunk() must also notice a token that is already
  // cancelled. The request carries no fired token: the error comes from the one passed to this
  // read alone.
  stream_cancel.cancel();
  auto next = rt::block_on(r->next_chunk(&stream_cancel));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, ErrorKind::Cancelled);
}

// Either token, fired from another thread while the reader waits on a
// silent body (the reader may be the one driving the client then).
TEST_F(HttpClientTest, TokenFiredDuringAReadEndsIt) {
  Reply stalled = Reply::stream({"x"}, 0ms);
  stalled.stall = true;
  server.on("/silent", stalled);
  for (bool request_token : {true, false}) {
    SCOPED_TRACE(request_token ? "request token" : "stream token");
    rt::CancelToken token;
    Request req = get(at(server, "/silent"));
    if (request_token) req.cancel = token;
    auto r = rt::block_on(client.send(std::move(req)));
    ASSERT_TRUE(r);
    ASSERT_TRUE(rt::block_on(r->next_chunk()));
    // The second pass waits for two stalls because the first pass has already caused one. Waiting
    // for one again would return at once and could fire the token before this pass's body falls
    // silent.
    std::thread canceller([&, stalls = request_token ? 1u : 2u] {
      server.wait_stalled(stalls);
      token.cancel();
    });
    // Exactly one route carries the token: the request's own field in the first pass, the argument
    // of this read in the second.
    auto next = rt::block_on(r->next_chunk(request_token ? nullptr : &token));
    canceller.join();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().kind, ErrorKind::Cancelled);
  }
}

// Callers on several threads share one client, and a transfer nobody waits
// on (a body held unread) keeps its place. Every answer arrives whole.
TEST_F(HttpClientTest, CallersOnManyThreadsShareOneClient) {
  const std::uint64_t big = 3 << 20;
  server.on("/fast", Reply::text("fast"));
  Reply slow = Reply::text("slow");
  slow.delay = 30ms;
  server.on("/slow", slow);
  server.on("/stream", Reply::stream({"a", "b", "c"}, 10ms));
  server.on("/big", Reply::bytes(big));
  // Derives the expected body from the path: "/stream" gives "abc", "/fast" gives "fast" by
  // dropping the slash, and "/big" is checked against the pattern. The size is compared first, so
  // a short body fails before the pattern is built.
  auto body_ok = [&](Response& r, const std::string& path) {
    std::string body = read_all(r);
    if (path == "/big") return body.size() == big && body == HttpsServer::pattern_bytes(0, big);
    return body == (path == "/stream" ? "abc" : path.substr(1));
  };

  auto held = rt::block_on(client.send(get(at(server, "/big"))));  // read only after the others are done
  ASSERT_TRUE(held);
  const std::vector<std::string> paths = {"/fast", "/slow", "/stream", "/fast", "/big"};
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < 4; ++i) {
    callers.emplace_back([&, i] {
      for (std::size_t j = 0; j < 10; ++j) {
        // Each caller starts at a different path and goes round the list of five twice, so
        // different kinds of transfer overlap. That makes 40 requests, eight of them for "/big".
        const std::string& path = paths[(i + j) % paths.size()];
        auto r = rt::block_on(client.send(get(at(server, path))));
        if (!r || r->status() != 200 || !body_ok(*r, path)) ++failures;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(body_ok(*held, "/big"));
}

// A reader waiting on a silent body is served on while another request
// waits for its head, gets it and leaves.
TEST_F(HttpClientTest, AWaitingReaderOutlastsTheCallerThatDrove) {
  std::atomic<bool> open{false};
  // The handler holds back its answer until the flag opens, so the test decides when the head
  // arrives.
  server.on("/gate", [&](const test::RecordedRequest&) {
    while (!open.load()) std::this_thread::sleep_for(1ms);
    return Reply::text("gate");
  });
  Reply stalled = Reply::stream({"x"}, 0ms);
  stalled.stall = true;
  server.on("/silent", stalled);

  std::string gate_body;
  std::thread driver([&] {  // waits for its head meanwhile
    auto r = rt::block_on(client.send(get(at(server, "/gate"))));
    if (r) gate_body = read_all(*r);
  });
  // The gate request must be at the server before the silent one is sent, so that the other thread
  // is already waiting when this reader joins.
  ASSERT_TRUE(server.wait_for_requests("/gate", 1));
  auto r = rt::block_on(client.send(get(at(server, "/silent"))));
  ASSERT_TRUE(r);
  ASSERT_TRUE(rt::block_on(r->next_chunk()));
  // The order is the point of the test. The body falls silent, the gate opens, the other caller
  // finishes and is joined, and only then is the silent body cut. The cut thus comes when the
  // remaining reader is the only caller left.
  std::thread releaser([&] {
    server.wait_stalled();
    open.store(true);
    driver.join();
    server.release_stalls();  // cuts the silent body: the reader must see it
  });
  auto next = rt::block_on(r->next_chunk());
  releaser.join();
  ASSERT_FALSE(next);
  // Cutting a streamed body before its proper end is a transport error, not a normal end. Joining
  // the releaser, which itself joined the driver, also makes gate_body ready to read here.
  EXPECT_EQ(next.error().kind, ErrorKind::Transport);
  EXPECT_EQ(gate_body, "gate");
}

TEST_F(HttpClientTest, ClientDroppedDuringABodyCancelsItsReader) {
  Reply stalled = Reply::stream({"x"}, 0ms);
  stalled.stall = true;
  server.on("/silent", stalled);
  // Held by pointer so that another thread can destroy the client while this one still holds the
  // response and waits on it.
  auto own = std::make_unique<HttpClient>(ClientOptions{"test-dropped", 20s, std::nullopt, {}});
  auto r = rt::block_on(own->send(get(at(server, "/silent"))));
  ASSERT_TRUE(r);
  ASSERT_TRUE(rt::block_on(r->next_chunk()));
  std::thread dropper([&] {
    server.wait_stalled();
    own.reset();
  });
  auto next = rt::block_on(r->next_chunk());
  dropper.join();
  ASSERT_FALSE(next);
  // No token was fired: destroying the client is itself reported to the reader as a cancellation.
  EXPECT_EQ(next.error().kind, ErrorKind::Cancelled);
}

TEST_F(HttpClientTest, CancelWhileWaitingForHeaders) {
  Reply slow = Reply::text("late");
  // Longer than the 3s bound checked below, so a client that waited for the answer before noticing
  // the token would fail.
  slow.delay = 5s;
  server.on("/slow", slow);
  rt::CancelToken token;
  Request req = get(at(server, "/slow"));
  req.cancel = token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = rt::block_on(client.send(std::move(req)));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(HttpClientTest, RequestTimeOut) {
  Reply slow = Reply::text("late");
  slow.delay = 5s;
  server.on("/slow", slow);
  Request req = get(at(server, "/slow"));
  req.timeout = 300ms;
  auto r = rt::block_on(client.send(std::move(req)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
}

// A body that stops halfway with the connection open ends by the low-speed
// limit instead of waiting for ever.
TEST_F(HttpClientTest, LowSpeedLimitEndsAStalledBody) {
  Reply stalled = Reply::bytes(4096);
  // 4096 bytes arrive of a declared 1 MiB, so the client still expects 1,044,480 more and cannot
  // take the silence for the end.
  stalled.declared_length = 1 << 20;
  stalled.stall = true;
  server.on("/stalled", stalled);
  Request req = get(at(server, "/stalled"));
  // The transfer ends once it has run below 1024 bytes a second for one second.
  req.low_speed = LowSpeedLimit{1024, 1s};
  auto r = rt::block_on(client.send(std::move(req)));
  ASSERT_TRUE(r) << r.error().text;
  std::uint64_t received = 0;
  for (;;) {
    auto chunk = rt::block_on(r->next_chunk());
    if (!chunk) {
      EXPECT_EQ(chunk.error().kind, ErrorKind::TimedOut) << chunk.error().text;
      break;
    }
    ASSERT_TRUE(*chunk) << "the stalled body must not end normally";
    received += (*chunk)->size();
  }
  // The bytes that came before the stall are delivered first; the time-out follows them and does
  // not replace them.
  EXPECT_EQ(received, 4096u);
}

// The client's stall rule covers every request without one of its own: a
// body that stops with the connection open, and an answer whose head never
// comes.
TEST_F(HttpClientTest, TheClientsStallRuleEndsStalledRequests) {
  Reply stalled = Reply::text("PNG!", "image/png");
  stalled.declared_length = 1 << 20;
  stalled.stall = true;
  server.on("/stalled", stalled);
  // The handler keeps a shared future so that it can be copied and called more than once, and each
  // call waits on the same promise.
  std::promise<void> answer_head;
  auto head = answer_head.get_future().share();
  server.on("/no-head", [head](const test::RecordedRequest&) {
    head.wait();
    return Reply::text("late");
  });
  // Fulfils the promise on every way out, including an early return from an ASSERT. Otherwise the
  // handler would stay blocked while the fixture tears down its server.
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } release{answer_head};
  // The last option is the client-wide stall rule. Neither request below sets a low_speed of its
  // own, so this rule is what ends them.
  HttpClient guarded{ClientOptions{"test-stall", 20s, std::nullopt, {}, LowSpeedLimit{1024, 1s}}};

  auto body = rt::block_on(guarded.send(get(at(server, "/stalled"))));
  ASSERT_TRUE(body) << body.error().text;
  std::string received;
  for (;;) {
    auto chunk = rt::block_on(body->next_chunk());
    if (!chunk) {
      EXPECT_EQ(chunk.error().kind, ErrorKind::TimedOut) << chunk.error().text;
      break;
    }
    ASSERT_TRUE(*chunk) << "the stalled body must not end normally";
    received += **chunk;
  }
  EXPECT_EQ(received, "PNG!");

  auto silent = rt::block_on(guarded.send(get(at(server, "/no-head"))));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, ErrorKind::TimedOut) << silent.error().text;
}

TEST(HttpStallRule, ADefaultOfAMinuteThatTheEnvironmentMayShorten) {
  test::ScopedEnv env;
  // 2 and 3600 are taken as given. Zero, 3601, a negative number, a number with a unit, an empty
  // value and an unset variable all give the default of 60 seconds.
  const std::vector<std::pair<const char*, std::chrono::seconds>> cases = {
      {nullptr, 60s}, {"", 60s}, {"2", 2s}, {"3600", 3600s}, {"0", 60s}, {"3601", 60s}, {"-1", 60s}, {"1s", 60s},
  };
  for (const auto& [text, window] : cases) {
    if (text) env.set("NUVRA_HTTP_STALL_SECONDS", text);
    else env.unset("NUVRA_HTTP_STALL_SECONDS");
    // The variable changes on each round, so stall_limit() has to read it at every call; a value
    // kept from the first call would fail the later cases.
    EXPECT_EQ(stall_limit().window, window) << (text ? text : "(unset)");
    EXPECT_EQ(stall_limit().bytes_per_second, 1024u);
  }
}

TEST_F(HttpClientTest, ConnectTimeOutCoversTheTlsHandshake) {
  test::SilentServer silent;
  // The 500ms is the connect limit. It has to go on running after the TCP connection is made,
  // because this server leaves the handshake unanswered.
  HttpClient quick(ClientOptions{"test-quick", 500ms, std::nullopt, {}});
  url::Url u = at(server, "/");
  u.port = std::uint16_t(silent.port());
  auto r = rt::block_on(quick.send(get(u)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
}

TEST_F(HttpClientTest, RefusedConnectionIsTransport) {
  url::Url u = at(server, "/");
  u.port = std::uint16_t(test::closed_port());
  auto r = rt::block_on(client.send(get(u)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Transport);
  EXPECT_FALSE(r.error().text.empty());
}

TEST_F(HttpClientTest, BodyCutShortIsTransport) {
  Reply cut = Reply::text("half");
  // Only four of the declared 100 bytes are sent. Without a stall the connection ends there, so
  // the client knows that 96 are missing.
  cut.declared_length = 100;
  server.on("/cut", cut);
  auto r = rt::block_on(client.send(get(at(server, "/cut"))));
  ASSERT_TRUE(r);
  // Declared outside the loop so that the last result can be inspected after it. The bytes that
  // did arrive may be handed over before the error, hence reading on until there is no chunk.
  Expected<std::optional<std::string>, RequestError> c;
  do c = rt::block_on(r->next_chunk());
  while (c && *c);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ErrorKind::Transport);
}

TEST_F(HttpClientTest, ControlBytesInHeadersAreRefusedBeforeSending) {
  server.on("/h", Reply::text("x"));
  // The string with the NUL is given its length of 5, as the plain constructor would stop at the
  // NUL and test a harmless "nul".
  for (std::string bad :
       {std::string("a\r\nInjected: 1"), std::string("a\nb"), std::string("nul\0x", 5), std::string("del\x7f")}) {
    Request req = get(at(server, "/h"));
    req.headers = {{"x-test", bad}};
    auto r = rt::block_on(client.send(std::move(req)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidRequest);
  }
  Request req = get(at(server, "/h"));
  // A field name with a space is refused too. The count of zero below covers this request and the
  // four before it.
  req.headers = {{"bad name", "v"}};
  EXPECT_FALSE(rt::block_on(client.send(std::move(req))));
  EXPECT_EQ(server.count("/h"), 0u);
}

TEST_F(HttpClientTest, SendsBodiesAndMethods) {
  server.on("/m", Reply::text("ok"));
  Request post = get(at(server, "/m"));
  post.method = "POST";
  post.headers = {{"content-type", "application/json"}};
  post.body = std::string(R"({"a":1})");
  ASSERT_TRUE(rt::block_on(client.send(std::move(post))));

  std::string payload = HttpsServer::pattern_bytes(0, 3 << 20);
  std::size_t offset = 0;
  std::uint64_t last_progress = 0;
  Request put = get(at(server, "/m"));
  put.method = "PUT";
  // Copies as much as fits and moves the offset on; once everything is supplied, the minimum is 0,
  // which marks the end. The lambda captures by reference, so payload and offset must live until
  // send() has finished.
  put.body = BodyReader{[&](char* buf, std::size_t cap) -> Expected<std::size_t, std::string> {
                          std::size_t n = std::min(cap, payload.size() - offset);
                          std::memcpy(buf, payload.data() + offset, n);
                          offset += n;
                          return n;
                        },
                        payload.size(), nullptr};
  put.on_upload_progress = [&](std::uint64_t sent, std::uint64_t) { last_progress = sent; };
  auto r = rt::block_on(client.send(std::move(put)));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(read_all(*r), "ok");

  auto recs = server.requests_to("/m");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].method, "POST");
  EXPECT_EQ(recs[0].body, R"({"a":1})");
  EXPECT_EQ(recs[0].header("content-type"), "application/json");
  EXPECT_EQ(recs[1].method, "PUT");
  EXPECT_EQ(recs[1].body.size(), payload.size());
  EXPECT_TRUE(recs[1].body == payload);
  // An Expect field would have the client wait for an interim answer before it uploads the body.
  EXPECT_FALSE(recs[1].header("expect"));
  EXPECT_EQ(recs[1].header("content-length"), std::to_string(payload.size()));
  // The last progress report must name the full size, so a caller can rely on it to show a
  // finished upload.
  EXPECT_EQ(last_progress, payload.size());
}

TEST_F(HttpClientTest, FailingBodyReaderFailsTheRequest) {
  server.on("/m", Reply::text("ok"));
  Request put = get(at(server, "/m"));
  put.method = "PUT";
  put.body = BodyReader{[](char*, std::size_t) -> Expected<std::size_t, std::string> {
                          return make_unexpected(std::string("disk gone"));
                        },
                        std::nullopt, nullptr};
  auto r = rt::block_on(client.send(std::move(put)));
  ASSERT_FALSE(r);
  // A kind of its own tells a failure of the local data from one of the network, and the reader's
  // text passes through unchanged.
  EXPECT_EQ(r.error().kind, ErrorKind::BodySource);
  EXPECT_EQ(r.error().text, "disk gone");
}

TEST_F(HttpClientTest, NamesInTheCertificateWork) {
  server.on("/a", Reply::text("x"));
  EXPECT_TRUE(rt::block_on(client.send(get(at(server, "/a", "localhost")))));
}

TEST_F(HttpClientTest, ConnectionsAreReused) {
  server.on("/a", Reply::text("x"));
  for (int i = 0; i < 3; ++i) {
    auto r = rt::block_on(client.send(get(at(server, "/a"))));
    ASSERT_TRUE(r);
    // Reading to the end frees the connection for the next request.
    read_all(*r);
  }
  auto recs = server.requests_to("/a");
  ASSERT_EQ(recs.size(), 3u);
  // The remote port is the client's end of the connection, so equal ports on the first and third
  // requests mean that one connection served both.
  EXPECT_EQ(recs[0].remote_port, recs[2].remote_port);
}

// A redirect to another origin (here another port, or another host name for
// the same server) loses the fields that carry credentials, for good; one
// within the origin keeps them, and other fields always travel on.
TEST_F(HttpClientTest, ARedirectToAnotherOriginDropsCredentials) {
  HttpsServer other;
  // The callback allows every redirect, so the fields that go missing below are dropped by the
  // client itself and not by a policy.
  HttpClient follower{
      ClientOptions{"test-http-follow", 20s, std::nullopt,
                    [](const url::Url&, const std::vector<url::Url>&) -> Expected<void, std::string> { return {}; }}};
  const rt::Headers sent = {{"Authorization", "Bearer a-secret"},
                            {"cookie", "session=1"},
                            {"Proxy-Authorization", "Basic cA=="},
                            {"X-Other", "kept"}};
  server.on("/end", Reply::text("here"));
  other.on("/end", Reply::text("there"));
  server.on("/same", Reply::redirect("/end"));
  server.on("/to-other-port", Reply::redirect(other.url("/end"), 307));
  server.on("/to-other-name", Reply::redirect("https://localhost:" + std::to_string(server.port()) + "/end"));
  other.on("/and-back", Reply::redirect(server.url("/end"), 301));
  // This chain leaves for the other server and returns to the first. The credentials must stay
  // dropped even though the last hop is the original origin again.
  server.on("/away-and-back", Reply::redirect(other.url("/and-back"), 308));
  for (const char* path : {"/same", "/to-other-port", "/to-other-name", "/away-and-back"}) {
    Request req = get(at(server, path));
    req.headers = sent;
    auto r = rt::block_on(follower.send(std::move(req)));
    ASSERT_TRUE(r) << path << ": " << r.error().text;
    EXPECT_EQ(r->status(), 200) << path;
    read_all(*r);
  }
  auto requests = server.requests_to("/end");
  auto elsewhere = other.requests_to("/end");
  // The first server saw the ends of "/same", "/to-other-name" and "/away-and-back"; the other saw
  // "/to-other-port". Inserting at index 1 restores the order of the loop, so index 0 is the one
  // case that keeps its credentials.
  requests.insert(requests.begin() + 1, elsewhere.begin(), elsewhere.end());
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer a-secret") << "the same origin";
  EXPECT_EQ(requests[0].header("cookie"), "session=1");
  EXPECT_EQ(requests[0].header("proxy-authorization"), "Basic cA==");
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_FALSE(requests[i].header("authorization")) << i;
    EXPECT_FALSE(requests[i].header("cookie")) << i;
    EXPECT_FALSE(requests[i].header("proxy-authorization")) << i;
  }
  for (const auto& rec : requests) EXPECT_EQ(rec.header("x-other"), "kept");
}

// Dereferences the result unchecked, so it is for literals known to parse.
url::Url parse_url(const std::string& s) { return *url::parse(s); }

TEST(Redirects, SameOriginRule) {
  const auto first = parse_url("https://a.example.com/start");
  // Each list holds the URLs already requested, oldest first. Three visited still allow one more
  // hop, while four refuse it even within the origin.
  const std::vector<url::Url> one{first},
      three{first, parse_url("https://a.example.com/2"), parse_url("https://a.example.com/3")};
  auto four = three;
  four.push_back(parse_url("https://a.example.com/4"));
  struct Case {
    std::string target;
    const std::vector<url::Url>* visited;
    bool follow;
  };
  // An explicit port 443 equals the default for https and stays within the origin. Another host,
  // scheme or port leaves it.
  const Case cases[] = {
      {"https://a.example.com/other", &one, true},   {"https://a.example.com:443/other", &one, true},
      {"https://a.example.com/last", &three, true},  {"https://a.example.com/fifth", &four, false},
      {"https://b.example.com/x", &one, false},      {"http://a.example.com/x", &one, false},
      {"https://a.example.com:8443/x", &one, false},
  };
  for (const auto& c : cases) {
    auto r = same_origin_redirects(parse_url(c.target), *c.visited);
    EXPECT_EQ(bool(r), c.follow) << c.target << " after " << c.visited->size();
    if (!r) {
      EXPECT_EQ(r.error(), "redirect refused");
    }
  }
  // Only the first URL's origin counts, not the one that gave the answer.
  EXPECT_TRUE(same_origin_redirects(first, {first, parse_url("https://c.example.com/")}));
}

}  // namespace
}  // namespace nuvra::http
