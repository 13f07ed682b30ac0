// The three stream runs against the loopback HTTPS server: messages in
// order as the bytes arrive, cancellation at every wait, channels that
// refuse, limits and failures.
#include "gateway/api/stream_runs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <thread>

#include "runtime/completion.h"
#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/test_ca.h"

namespace nuvra::gateway::api {
namespace {

using namespace std::chrono_literals;
using fw::Json;
using test::HttpsServer;
using test::Reply;

// A channel that records messages and refuses from the `refuse_from`-th on.
struct Sink {
  // Guards got: the channel's callback can run on a runner thread while the test thread polls
  // messages().
  std::mutex mu;
  std::vector<Json> got;
  // The default is never reached, so a plain Sink takes whatever is sent.
  std::size_t refuse_from = SIZE_MAX;
  fw::Channel channel() {
    // The callback keeps a pointer to this Sink, which therefore has to outlive the channel and
    // the run using it.
    return fw::Channel([this](Json m) {
      std::lock_guard lk(mu);
      // Refused messages are not stored, so the size stops growing and later sends are refused
      // too. With refuse_from = 1 the first message is kept and the second refused.
      if (got.size() >= refuse_from) return false;
      got.push_back(std::move(m));
      return true;
    });
  }
  std::vector<Json> messages() {
    std::lock_guard lk(mu);
    return got;
  }
  // Polls every 2 ms and returns as soon as n messages are there; the long limit matters just when
  // a test fails.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 120s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (messages().size() >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
};

// The message the page should get for one event; without an id it carries an explicit null, as
// append_event_message writes it.
Json event(const std::string& data, const std::string& type = "message", Json id = nullptr) {
  return Json{{"event", type}, {"data", data}, {"id", id}};
}

class StreamRunsTest : public ::testing::Test {
 protected:
  // Declared before the server, so the environment is set before the server is constructed and
  // restored after it is destroyed.
  test::ScopedEnv ca_env{test::trust_test_ca_env()};

  ApiRequest request(const std::string& path, std::string method = "GET") {
    ApiOriginsRecord r;
    // The server's own origin is the one declared origin, so requests to its paths can be built.
    r.origins = {server.origin()};
    auto req = build_api_request(http::shared_http_client(), r, std::move(method), server.url(path), "");
    EXPECT_TRUE(req);
    return std::move(*req);
  }

  // Cancels `token` after `after` on another thread.
  std::thread cancel_later(rt::CancelToken token, std::chrono::milliseconds after = 150ms) {
    // The token is captured by value and shares its signal with the caller's copy. The caller has
    // to join the returned thread before dropping it, since destroying a joinable std::thread ends
    // the process.
    return std::thread([token, after] {
      std::this_thread::sleep_for(after);
      token.cancel();
    });
  }

  HttpsServer server;
  Sink sink;
  rt::CancelToken cancel;
};

// ---- api_event_stream -------------------------------------------------------

TEST_F(StreamRunsTest, EventsAtEverySplitOfTheBody) {
  // One body mixes a leading byte order mark, CRLF and lone CR line ends, two data lines in one
  // event, a two-byte character, a comment, and a data field without a blank. The final "data:
  // tail" has no blank line after it.
  const std::string body =
      "\xEF\xBB\xBFid: 7\r\nevent: up\r\ndata: a\r\ndata: \xC3\xA9\r\n\r\n: note\rdata:b\r\rdata: tail\n";
  // The second event names no id or type: the id "7" carries over from the first, while the type
  // falls back to "message". The unclosed tail gives no event.
  const std::vector<Json> want = {event("a\n\xC3\xA9", "up", "7"), event("b", "message", "7")};
  // The cuts also fall inside the byte order mark, between CR and LF, and between the two bytes of
  // the accented letter; none may change the messages or the result.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    server.on("/sse", Reply::stream({body.substr(0, cut), body.substr(cut)}, 3ms));
    Sink s;
    auto r = rt::block_on(run_event_stream(request("/sse"), s.channel(), rt::CancelToken()));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (Json{{"status", 200}, {"headers", {{"content-type", "text/event-stream"}}}, {"cancelled", false}}));
    EXPECT_EQ(s.messages(), want) << "cut at " << cut;
  }
}

TEST_F(StreamRunsTest, EventsArriveBeforeTheStreamEnds) {
  Reply r = Reply::stream({"data: 1\n\n", "data: 2\n\n"}, 20ms);
  r.stall = true;  // then silence, the connection open
  server.on("/sse", r);
  auto c = cancel;
  // The run ends only on the cancel below, so it needs its own thread while this one watches the
  // messages arrive.
  std::thread runner([&] {
    auto out = rt::block_on(run_event_stream(request("/sse"), sink.channel(), c));
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["cancelled"], true);
    EXPECT_EQ((*out)["status"], 200);
  });
  EXPECT_TRUE(sink.wait_for(2));
  EXPECT_EQ(sink.messages(), (std::vector<Json>{event("1"), event("2")}));
  const auto start = std::chrono::steady_clock::now();
  cancel.cancel();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // a guard against hanging, not a speed test
}

TEST_F(StreamRunsTest, OtherAnswersResolveWithTheirBody) {
  // These replies fail is_event_stream_answer for different reasons: another media type, a
  // case-sensitive mismatch, and statuses outside 200 to 299. They resolve with the body and send
  // no message.
  struct Case {
    const char* name;
    Reply reply;
  } cases[] = {
      {"text/plain", Reply::text("plain", "text/plain")},
      {"letter case", Reply::text("plain", "Text/Event-Stream")},
      {"404 event stream", Reply::text("plain", "text/event-stream", 404)},
      {"redirect not followed", Reply::text("plain", "text/plain", 302).header("Location", "/sse2")},
  };
  for (auto& c : cases) {
    server.on("/x", c.reply);
    Sink s;
    auto r = rt::block_on(run_event_stream(request("/x"), s.channel(), rt::CancelToken()));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ((*r)["body"], "plain") << c.name;
    EXPECT_EQ((*r)["status"], c.reply.status) << c.name;
    EXPECT_EQ((*r)["cancelled"], false);
    EXPECT_TRUE(s.messages().empty()) << c.name;
  }
  // Had the 302 been followed, the server would have counted a request for its Location.
  EXPECT_EQ(server.count("/sse2"), 0u);
  // The blank before the value is trimmed and just the first 17 characters are compared, so the
  // charset parameter does no harm.
  server.on("/x", Reply::text("x", " text/event-stream;charset=utf-8"));
  auto sse = rt::block_on(run_event_stream(request("/x"), sink.channel(), rt::CancelToken()));
  ASSERT_TRUE(sse);
  EXPECT_FALSE(sse->contains("body"));  // parsed as a stream: no body member
}

// The bound is 1u << 20 = 1048576 bytes: a body of that size resolves whole, one byte more fails
// with an error instead of a shortened body.
TEST_F(StreamRunsTest, PlainBodyBound) {
  server.on("/exact", Reply::text(std::string(1u << 20, 'x')));
  auto exact = rt::block_on(run_event_stream(request("/exact"), sink.channel(), rt::CancelToken()));
  ASSERT_TRUE(exact);
  EXPECT_EQ((*exact)["body"].get<std::string>().size(), 1u << 20);
  server.on("/over", Reply::text(std::string((1u << 20) + 1, 'x')));
  auto over = rt::block_on(run_event_stream(request("/over"), sink.channel(), rt::CancelToken()));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_json(), (Json{{"code", "too_large"}, {"message", "larger than 1048576 bytes"}}));
}

TEST_F(StreamRunsTest, EventStreamCancellations) {
  {  // before the head: status 0, no headers
    Reply slow = Reply::text("late", "text/event-stream");
    // The delay is far longer than the 150 ms before the cancel, so the send itself fails and
    // stream_failure uses its defaults, status 0 and no headers.
    slow.delay = 10s;
    server.on("/slow", slow);
    rt::CancelToken t;
    auto canceller = cancel_later(t);
    auto r = rt::block_on(run_event_stream(request("/slow"), sink.channel(), t));
    canceller.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Json{{"status", 0}, {"headers", Json::object()}, {"cancelled", true}}));
  }
  {  // fired before the call: ends at its first wait
    rt::CancelToken t;
    t.cancel();
    server.on("/sse", Reply::stream({"data: 1\n\n"}, 0ms));
    auto r = rt::block_on(run_event_stream(request("/sse"), sink.channel(), t));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["cancelled"], true);
    // The send already sees the fired token, so the prepared event is never read.
    EXPECT_EQ((*r)["status"], 0);
  }
  {  // a plain answer whose body never comes
    Reply silent = Reply::stream({"partial"}, 0ms, "text/plain");
    silent.stall = true;
    server.on("/silent", silent);
    // The cancel comes once the server has sent the head and sits at its
    // stall; a slow client may not have read the head by then (status 0), so
    // each try gives it longer, and one must see the head.
    Json last = Json::object();
    for (int attempt = 0; attempt < 20 && last.value("status", 0) != 200; ++attempt) {
      rt::CancelToken t;
      std::thread canceller([&, t, attempt] {
        server.wait_stalled(attempt + 1);
        // Grows with the attempt: 0 ms, 50 ms, 100 ms, up to 950 ms on the twentieth.
        std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
        t.cancel();
      });
      auto r = rt::block_on(run_event_stream(request("/silent"), sink.channel(), t));
      canceller.join();
      server.release_stalls();
      ASSERT_TRUE(r);
      EXPECT_EQ((*r)["cancelled"], true);
      // A single try may be cancelled on either side of the head; the check after the loop demands
      // that one of them got past it.
      EXPECT_TRUE((*r)["status"] == 0 || (*r)["status"] == 200) << *r;
      last = *r;
    }
    EXPECT_EQ(last["status"], 200);
  }
  // The three cases share this sink, and none of them may have delivered anything, not even the
  // partial plain body.
  EXPECT_TRUE(sink.messages().empty());
}

TEST_F(StreamRunsTest, RefusingChannelEndsTheEventStream) {
  // The first piece holds two events and the channel refuses the second. The run then resolves as
  // cancelled without going on to the third event, and the message already taken stays delivered.
  server.on("/sse", Reply::stream({"data: 1\n\ndata: 2\n\n", "data: 3\n\n"}, 20ms));
  sink.refuse_from = 1;
  auto r = rt::block_on(run_event_stream(request("/sse"), sink.channel(), rt::CancelToken()));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["cancelled"], true);
  EXPECT_EQ(sink.messages(), (std::vector<Json>{event("1")}));
}

TEST_F(StreamRunsTest, EventStreamFailures) {
  // The line never ends and holds 4 MiB plus the six bytes of "data: ", which takes it over the
  // parser's line bound.
  server.on("/long", Reply::stream({"data: " + std::string(4u << 20, 'x')}, 0ms));
  auto long_line = rt::block_on(run_event_stream(request("/long"), sink.channel(), rt::CancelToken()));
  ASSERT_FALSE(long_line);
  EXPECT_EQ(long_line.error().to_json(), (Json{{"code", "too_large"}, {"message", "event stream line too long"}}));

  Reply cut = Reply::text("data: 1\n\ndata: 2", "text/event-stream");
  // More bytes are declared than sent, so the read breaks off after the first event. That is no
  // cancel, so stream_failure reports an error rather than a result.
  cut.declared_length = 1000;
  server.on("/cut", cut);
  Sink s;
  auto broken = rt::block_on(run_event_stream(request("/cut"), s.channel(), rt::CancelToken()));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "network");
  EXPECT_EQ(s.messages(), (std::vector<Json>{event("1")}));  // delivered before the break stay delivered
}

// ---- api_text_stream --------------------------------------------------------

Json head(int status, Json headers) { return Json{{"kind", "head"}, {"status", status}, {"headers", headers}}; }
// Expected messages of a text stream: one head, then a chunk for each piece of completed text,
// then the end.
Json chunk(const std::string& text) { return Json{{"kind", "chunk"}, {"text", text}}; }
const Json kEnd = Json{{"kind", "end"}};

TEST_F(StreamRunsTest, TextStreamHeadChunksEnd) {
  // The pieces cut characters apart. "caf" goes out while \xC3 waits for \xA9 in the next piece;
  // \xE2\x82 completes nothing, so it gives no chunk of its own and becomes one replacement
  // character when the body ends.
  server.on("/t", Reply::stream({"caf\xC3", "\xA9 ", "\xE2\x82"}, 20ms, "text/plain"));
  auto r = rt::block_on(run_text_stream(request("/t", "POST"), sink.channel(), rt::CancelToken()));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{{"status", 200}, {"headers", {{"content-type", "text/plain"}}}, {"cancelled", false}}));
  EXPECT_EQ(sink.messages(), (std::vector<Json>{head(200, {{"content-type", "text/plain"}}), chunk("caf"),
                                                chunk("\xC3\xA9 "), chunk("\xEF\xBF\xBD"), kEnd}));
}

TEST_F(StreamRunsTest, TextStreamOfErrorAndEmptyAnswers) {
  // An error status is an ordinary answer for a text stream: its body arrives as chunks and the
  // run succeeds, unlike run_data_stream, which fails from 400 on. Header names reach the page in
  // lower case.
  server.on("/e", Reply::json(R"({"error":"x"})", 404).header("X-Request-Id", "q"));
  auto e = rt::block_on(run_text_stream(request("/e"), sink.channel(), rt::CancelToken()));
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["status"], 404);
  EXPECT_EQ(sink.messages(),
            (std::vector<Json>{head(404, {{"content-type", "application/json"}, {"x-request-id", "q"}}),
                               chunk(R"({"error":"x"})"), kEnd}));
  Sink s;
  server.on("/none", Reply::status_only(204));
  ASSERT_TRUE(rt::block_on(run_text_stream(request("/none"), s.channel(), rt::CancelToken())));
  // A 204 has no body, so the head is followed directly by the end, with no empty chunk between.
  ASSERT_EQ(s.messages().size(), 2u);
  EXPECT_EQ(s.messages()[1], kEnd);
}

TEST_F(StreamRunsTest, TextStreamBodyBound) {
  // A body of exactly 16 MiB ends normally; one byte more fails the run.
  const std::size_t max = TextStreamDecoder::kMaxBodyBytes;
  server.on("/exact", Reply::text(std::string(max, 'x')));
  auto exact = rt::block_on(run_text_stream(request("/exact"), sink.channel(), rt::CancelToken()));
  ASSERT_TRUE(exact);
  EXPECT_EQ(sink.messages().back(), kEnd);
  Sink s;
  server.on("/over", Reply::text(std::string(max + 1, 'x')));
  auto over = rt::block_on(run_text_stream(request("/over"), s.channel(), rt::CancelToken()));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_json(), (Json{{"code", "too_large"}, {"message", "response body too large"}}));
  // Chunks sent before the bound was crossed stay delivered, so the amount varies with how the
  // body was split. What holds in any case is that it stays within the bound and no end message
  // follows.
  std::size_t delivered = 0;
  for (const auto& m : s.messages()) {
    EXPECT_NE(m, kEnd);
    if (m["kind"] == "chunk") delivered += m["text"].get<std::string>().size();
  }
  EXPECT_LE(delivered, max);
}

TEST_F(StreamRunsTest, TextStreamCancelAndRefusals) {
  {  // after the head: the answer's status, no end message
    Reply r = Reply::stream({"first"}, 0ms, "text/plain");
    r.stall = true;
    server.on("/stall", r);
    rt::CancelToken t;
    Sink s;
    std::thread runner([&] {
      auto out = rt::block_on(run_text_stream(request("/stall"), s.channel(), t));
      ASSERT_TRUE(out);
      EXPECT_EQ((*out)["cancelled"], true);
      EXPECT_EQ((*out)["status"], 200);
    });
    // Two messages are the head and the chunk "first"; from then on the run waits on a silent
    // server, and the cancel has to wake it.
    ASSERT_TRUE(s.wait_for(2));
    t.cancel();
    runner.join();
    EXPECT_EQ(s.messages().size(), 2u);
  }
  {  // a refused head: the body is not read
    Sink s;
    // Refuses from the first message on. The status and headers are known by then, so the
    // cancelled result still carries them.
    s.refuse_from = 0;
    server.on("/t", Reply::text("body"));
    auto out = rt::block_on(run_text_stream(request("/t"), s.channel(), rt::CancelToken()));
    ASSERT_TRUE(out);
    EXPECT_EQ(
        *out,
        (Json{{"status", 200}, {"headers", {{"content-type", "text/plain; charset=utf-8"}}}, {"cancelled", true}}));
  }
  {  // a refused end message changes nothing
    Sink s;
    // The head and the one chunk are taken and the end message is refused; the body was complete
    // by then, so the run does not count as cancelled.
    s.refuse_from = 2;
    server.on("/t", Reply::text("body"));
    auto out = rt::block_on(run_text_stream(request("/t"), s.channel(), rt::CancelToken()));
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["cancelled"], false);
  }
}

// ---- api_stream -------------------------------------------------------------

TEST_F(StreamRunsTest, DataStreamLinesAndStatuses) {
  // The "\n\n" is split across the two pieces and still closes the block of "a". The block of "b"
  // has a single "\n" when the body ends, so it is dropped.
  server.on("/d", Reply::stream({"data: a\n", "\ndata: b\n"}, 10ms));
  auto r = rt::block_on(run_data_stream(request("/d", "POST"), sink.channel(), nullptr));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 200);
  EXPECT_EQ(sink.messages(), (std::vector<Json>{"a"}));

  server.on("/denied", Reply::json(R"({"error":"no"})", 401));
  auto denied = rt::block_on(run_data_stream(request("/denied", "POST"), sink.channel(), nullptr));
  ASSERT_FALSE(denied);
  // From status 400 on the body is text for the error, not messages for the channel.
  EXPECT_EQ(denied.error(), R"(HTTP 401: {"error":"no"})");

  Reply broken = Reply::text("", "text/plain", 500);
  // Ten bytes are declared and none sent, so reading the error body fails. The run then reports
  // the status with an empty text instead of the read failure.
  broken.declared_length = 10;
  server.on("/broken", broken);
  auto b = rt::block_on(run_data_stream(request("/broken", "POST"), sink.channel(), nullptr));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "HTTP 500: ");

  server.on("/empty", Reply::status_only(204));
  Sink s;
  // The first read already reports the end of the body, so the run resolves with the answer's own
  // status.
  EXPECT_EQ(rt::block_on(run_data_stream(request("/empty", "POST"), s.channel(), nullptr)), 204);
  EXPECT_TRUE(s.messages().empty());
}

TEST_F(StreamRunsTest, DataStreamCancelWhileTheServerIsSilent) {
  Reply r = Reply::stream({"data: x\n\n"}, 0ms);
  r.stall = true;
  server.on("/d", r);
  rt::CancelToken t;
  // Optional because the runner thread fills it in; it is read only after the join, which makes
  // the write visible here.
  std::optional<Expected<std::uint16_t, std::string>> out;
  std::thread runner([&] { out = rt::block_on(run_data_stream(request("/d", "POST"), sink.channel(), &t)); });
  ASSERT_TRUE(sink.wait_for(1));
  t.cancel();
  runner.join();
  // Dereferences the optional to test the Expected inside: a cancelled data stream is a success
  // holding 499, not an error text.
  ASSERT_TRUE(*out);
  EXPECT_EQ(**out, kStreamCancelledStatus);
}

TEST(TextStreamDecoder, BoundsTheWholeBody) {
  TextStreamDecoder d;
  std::string out;
  const std::string mib(1024 * 1024, 'x');
  // Sixteen chunks of 1 MiB add up to exactly the bound, so the last one must still pass.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(d.decode(mib, out));
  EXPECT_EQ(out.size(), TextStreamDecoder::kMaxBodyBytes);
  // Emptied so that the check below can tell that the refused chunk added no text.
  out.clear();
  EXPECT_FALSE(d.decode("y", out));
  EXPECT_TRUE(out.empty());
}

TEST(TextStreamDecoder, ChunkOfOneLeadByteGivesNothing) {
  TextStreamDecoder d;
  std::string out;
  ASSERT_TRUE(d.decode("\xC3", out));
  EXPECT_EQ(out, "");
  // \xA9 completes the character begun in the previous chunk, while \xE2\x82 is held back as the
  // start of a three-byte one.
  ASSERT_TRUE(d.decode("\xA9 ok\xE2\x82", out));
  EXPECT_EQ(out, "\xC3\xA9 ok");
  out.clear();
  // No third byte can come any more, so the two held bytes give a single replacement character.
  d.finish(out);
  EXPECT_EQ(out, rt::kReplacementChar);
}

}  // namespace
}  // namespace nuvra::gateway::api
