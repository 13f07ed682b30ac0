// The stream commands and cancel_api_stream through nuvra-headless against a
// loopback HTTPS API: scripted event streams, slow and silent streams,
// cancellation before and during a stream.
#include <thread>

#include "integration/proxy_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace nuvra::test {
namespace {

using ProxyStreams = ProxyTest;

// Builds the message a page gets for one event. Tests compare it whole, so the defaults matter: an
// event without a type must arrive as "message", and one without an id must carry an explicit
// null.
Json event(const std::string& data, const std::string& type = "message", Json id = nullptr) {
  return Json{{"event", type}, {"data", data}, {"id", id}};
}

// A stream that sends `pieces`, then stays silent with the connection open.
Reply silent_after(std::vector<std::string> pieces, std::string type = "text/event-stream") {
  Reply r = Reply::stream(std::move(pieces), 0ms, std::move(type));
  // Without the stall the reply would end after its last piece, and the call would answer by
  // itself before a test could cancel it.
  r.stall = true;
  return r;
}

TEST_F(ProxyStreams, EventStreamSplitAtEveryByte) {
  // The body mixes CRLF, CR and LF line ends, opens with a byte order mark and a comment line, and
  // holds a two-byte character, so the cuts below also fall inside each of these.
  const std::string body =
      "\xEF\xBB\xBF: hello\r\nid: 1\r\nevent: delta\r\ndata: {\"t\":\"caf\xC3\xA9\"}\r\n\r\n"
      "data: a\rdata: b\r\rid\ndata:\n\nevent: ignored\n\nretry: 5\ndata: end\n\ndata: never";
  // The second event names no id and keeps "1"; the bare "id" line then clears it, so the last two
  // carry null. "data:" alone still makes an event with empty data, "event: ignored" has no data
  // and makes none, and its type does not leak into "end". "data: never" has no blank line after
  // it and is dropped.
  const std::vector<Json> want = {event("{\"t\":\"caf\xC3\xA9\"}", "delta", "1"), event("a\nb", "message", "1"),
                                  event(""), event("end")};
  // Both ends are included: at 0 and at the full size one piece is empty and the other is the
  // whole body. The expected events are the same for every cut.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    server.on("/sse", Reply::stream({body.substr(0, cut), body.substr(cut)}, 2ms));
    int id = host.start_call("api_event_stream", {{"url", server.url("/sse")}, {"onEvent", 1}});
    auto result = ok(host.wait_answer(id));
    EXPECT_EQ(result["cancelled"], false);
    EXPECT_EQ(host.messages(id), want) << "cut at " << cut;
  }
}

TEST_F(ProxyStreams, EventStreamRequest) {
  server.on("/sse", Reply::stream({"data: x\n\n"}, 0ms));
  // The method is given in lower case and sent as POST, the body goes out compact with its keys
  // sorted, and the caller's Accept loses to the one the command sets itself, while
  // Idempotency-Key passes through.
  ok(host.call("api_event_stream", {{"url", server.url("/sse")},
                                    {"method", "post"},
                                    {"bearer", "tok"},
                                    {"body", {{"z", 1}, {"a", 2}}},
                                    {"headers", {{"Accept", "text/html"}, {"Idempotency-Key", "k1"}}},
                                    {"onEvent", 1}}));
  auto r = server.requests_to("/sse").back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.header("accept"), "text/event-stream");
  EXPECT_EQ(r.header("idempotency-key"), "k1");
  EXPECT_EQ(r.header("authorization"), "Bearer tok");
  EXPECT_EQ(r.body, R"({"a":2,"z":1})");
  // The log line names the dropped header but not its value.
  EXPECT_EQ(dropped_lines(), (std::vector<std::string>{"[nuvra proxy] dropped request headers: accept"}));

  // A null body counts as no body here, so the request falls back to GET and sends nothing.
  // api_stream differs: it posts the text "null".
  ok(host.call("api_event_stream", {{"url", server.url("/sse")}, {"onEvent", 1}, {"body", nullptr}}));
  EXPECT_EQ(server.requests_to("/sse").back().method, "GET");
  EXPECT_EQ(server.requests_to("/sse").back().body, "");
}

TEST_F(ProxyStreams, EventStreamFailuresAreCommandErrors) {
  // These three calls fail before anything is sent, as the zero count for /x shows. A line feed
  // cannot stand in a header value, so the bad bearer is reported as a network error rather than
  // as an invalid argument.
  EXPECT_EQ(error(host.call("api_event_stream", {{"url", server.url("/x")}, {"method", "g t"}, {"onEvent", 1}})),
            (Json{{"code", "invalid_argument"}, {"message", "invalid method: g t"}}));
  EXPECT_EQ(error(host.call("api_event_stream", {{"url", "https://other.example/x"}, {"onEvent", 1}})),
            (Json{{"code", "host_not_allowed"}, {"message", "host not allowed"}}));
  EXPECT_EQ(error(host.call("api_event_stream", {{"url", server.url("/x")}, {"bearer", "a\nb"}, {"onEvent", 1}})),
            (Json{{"code", "network"}, {"message", "could not reach the server"}}));
  EXPECT_EQ(server.count("/x"), 0u);
  // A redirect is handed back as an ordinary answer with its status and body. The zero count for
  // /sse proves it was not followed.
  server.on("/old", Reply::redirect("/sse", 302));
  auto moved = ok(host.call("api_event_stream", {{"url", server.url("/old")}, {"onEvent", 1}}));
  EXPECT_EQ(moved["status"], 302);
  EXPECT_TRUE(moved.contains("body"));
  EXPECT_EQ(server.count("/sse"), 0u);
}

TEST_F(ProxyStreams, MessagesArriveAsTheBytesDo) {
  server.on("/slow", silent_after({"data: 1\n\n"}));
  int id = host.start_call("api_event_stream", {{"url", server.url("/slow")}, {"onEvent", 1}, {"streamId", "s"}});
  // The server never ends this stream, so a message seen now was passed on as it arrived and not
  // held until the end. Host lines without a call number read as 0 here and are skipped.
  ASSERT_TRUE(host.wait_for([&](const Json& j) { return j.value("call", 0) == id && j.contains("message"); }));
  EXPECT_EQ(host.messages(id), (std::vector<Json>{event("1")}));
  ok(host.call("cancel_api_stream", {{"streamId", "s"}}));
  // The head had already been read when the cancel came, so the answer keeps the real status and
  // headers.
  EXPECT_EQ(ok(host.wait_answer(id, 5s)),
            (Json{{"status", 200}, {"headers", {{"content-type", "text/event-stream"}}}, {"cancelled", true}}));
}

TEST_F(ProxyStreams, CancelEndsSilentStreamsOfEveryKind) {
  Reply waiting = Reply::text("never", "text/event-stream");
  // The delay is far longer than the 5s allowed for the answer below, so an answer in time can
  // only come from the cancel.
  waiting.delay = 30s;  // no head at all
  server.on("/no-head", waiting);
  server.on("/silent-sse", silent_after({}));
  server.on("/silent-text", silent_after({}, "text/plain"));
  server.on("/silent-data", silent_after({}));
  // What a cancelled call answers depends on the command and on how far it got. Before a head
  // arrives, the event and text streams report status 0 and empty headers, afterwards the real
  // ones; api_stream answers the bare number 499 in both cases.
  struct Case {
    std::string cmd, path;
    Json want;
  } cases[] = {
      {"api_event_stream", "/no-head", {{"status", 0}, {"headers", Json::object()}, {"cancelled", true}}},
      {"api_event_stream",
       "/silent-sse",
       {{"status", 200}, {"headers", {{"content-type", "text/event-stream"}}}, {"cancelled", true}}},
      {"api_event_stream",
       "/silent-text",
       {{"status", 200}, {"headers", {{"content-type", "text/plain"}}}, {"cancelled", true}}},
      {"api_text_stream", "/no-head", {{"status", 0}, {"headers", Json::object()}, {"cancelled", true}}},
      {"api_text_stream",
       "/silent-text",
       {{"status", 200}, {"headers", {{"content-type", "text/plain"}}}, {"cancelled", true}}},
      {"api_stream", "/no-head", 499},
      {"api_stream", "/silent-data", 499},
  };
  int n = 0;
  for (auto& c : cases) {
    // Each case has its own id, so a cancel cannot touch the stream of another case.
    const std::string stream_id = "silent-" + std::to_string(n++);
    // Several cases share a path, so requests are counted from here. On the third use of /no-head
    // the count is already 2, and waiting for a fixed 1 would return before the new request
    // arrived.
    const std::size_t before = server.count(c.path);
    Json args = {{"url", server.url(c.path)}, {"onEvent", 1}, {"streamId", stream_id}, {"body", nullptr}};
    int id = host.start_call(c.cmd, args);
    // The cancel must meet a running stream; one that comes before the start takes the path tested
    // in CancelBeforeTheStreamStarts.
    ASSERT_TRUE(server.wait_for_requests(c.path, before + 1));
    std::this_thread::sleep_for(50ms);  // the head, if any, has been read
    ok(host.call("cancel_api_stream", {{"streamId", stream_id}}));
    EXPECT_EQ(ok(host.wait_answer(id, 5s)), c.want) << c.cmd << " " << c.path;
  }
}

// A reload ends what the old page opened, as cancel_api_stream would, and
// the server sees each connection close; what the new page opens runs on.
TEST_F(ProxyStreams, AReloadEndsTheStreamsOfThePageThatOpenedThem) {
  server.on("/silent-sse", silent_after({"data: 1\n\n"}));
  server.on("/silent-text", silent_after({"x"}, "text/plain"));
  server.on("/silent-data", silent_after({"data: 1\n\n"}));
  // No streamId is given here or for api_stream below, so the reload has to find streams the page
  // never named. The variable hides the event() helper for the rest of this test.
  const int event = host.start_call("api_event_stream", {{"url", server.url("/silent-sse")}, {"onEvent", 1}});
  const int text = host.start_call(
      "api_text_stream", {{"url", server.url("/silent-text")}, {"onEvent", 1}, {"streamId", "t"}, {"body", nullptr}});
  const int data = host.start_call("api_stream", {{"url", server.url("/silent-data")}, {"onEvent", 1}, {"body", 1}});
  // The message is written out by hand because it must name another window, so its call number has
  // to be taken by hand too.
  const int other_window = host.next_id();
  host.send({{"call", other_window},
             {"cmd", "api_event_stream"},
             {"window", "second"},
             {"args", {{"url", server.url("/silent-sse")}, {"onEvent", 1}, {"streamId", "w2"}}}});
  // All four streams must have sent their piece and gone silent first, or the reload could come
  // before one of them had started.
  ASSERT_TRUE(server.wait_stalled(4));
  host.send({{"desktop", "reload"}});
  EXPECT_EQ(ok(host.wait_answer(event, 5s))["cancelled"], true);
  EXPECT_EQ(ok(host.wait_answer(text, 5s))["cancelled"], true);
  EXPECT_EQ(ok(host.wait_answer(data, 5s)), 499);
  // Three connections close, not four: the stream of the second window stays open.
  EXPECT_TRUE(server.wait_stalls_left_by_peer(3));

  // Another window's page, and the reloaded page's new stream, go on.
  const int after =
      host.start_call("api_event_stream", {{"url", server.url("/silent-sse")}, {"onEvent", 1}, {"streamId", "new"}});
  // The count includes stalls that have since ended: the four from before the reload and the new
  // one make 5, though only two are still open.
  ASSERT_TRUE(server.wait_stalled(5));
  ok(host.call("cancel_api_stream", {{"streamId", "new"}}));
  EXPECT_EQ(ok(host.wait_answer(after, 5s))["cancelled"], true);
  ok(host.call("cancel_api_stream", {{"streamId", "w2"}}));
  EXPECT_EQ(ok(host.wait_answer(other_window, 5s))["cancelled"], true);
  EXPECT_EQ(host.messages(other_window).size(), 1u) << "it ran until its own cancel";
}

TEST_F(ProxyStreams, CancelBeforeTheStreamStarts) {
  server.on("/sse", Reply::stream({"data: 1\n\n"}, 0ms));
  // No stream has this id yet. The cancel is remembered and used up by the next stream that takes
  // the id.
  ok(host.call("cancel_api_stream", {{"streamId", "early"}}));
  int id = host.start_call("api_event_stream", {{"url", server.url("/sse")}, {"onEvent", 1}, {"streamId", "early"}});
  // The server would have answered with an event at once; status 0 and no messages show that the
  // stream ended before any head was read.
  EXPECT_EQ(ok(host.wait_answer(id)), (Json{{"status", 0}, {"headers", Json::object()}, {"cancelled", true}}));
  EXPECT_TRUE(host.messages(id).empty());
  // The id was forgotten when that stream ended: a new one runs.
  int again = host.start_call("api_event_stream", {{"url", server.url("/sse")}, {"onEvent", 1}, {"streamId", "early"}});
  EXPECT_EQ(ok(host.wait_answer(again))["cancelled"], false);
  EXPECT_EQ(host.messages(again).size(), 1u);

  ok(host.call("cancel_api_stream", {{"streamId", "early-text"}}));
  auto text =
      ok(host.call("api_text_stream", {{"url", server.url("/sse")}, {"onEvent", 1}, {"streamId", "early-text"}}));
  EXPECT_EQ(text["cancelled"], true);

  ok(host.call("cancel_api_stream", {{"streamId", "early-data"}}));
  // The early cancel gives the same 499 as one in the middle of a stream.
  EXPECT_EQ(ok(host.call("api_stream",
                         {{"url", server.url("/sse")}, {"body", nullptr}, {"onEvent", 1}, {"streamId", "early-data"}})),
            499);
  // Cancelling an id twice, or one nobody uses, answers null.
  EXPECT_EQ(ok(host.call("cancel_api_stream", {{"streamId", "nobody"}})), nullptr);
  EXPECT_EQ(ok(host.call("cancel_api_stream", {{"streamId", "nobody"}})), nullptr);
}

TEST_F(ProxyStreams, AnonymousStreamIdsCountOnlyStartedStreams) {
  // A call refused for its host must not use up an anonymous number. If it did, the first stream
  // below would be anonymous-1, and the cancel of that id would end the wrong one.
  ASSERT_TRUE(host.call("api_event_stream", {{"url", "https://other.example/"}, {"onEvent", 1}}).contains("error"));
  server.on("/silent", silent_after({"data: 1\n\n"}));
  int first = host.start_call("api_event_stream", {{"url", server.url("/silent")}, {"onEvent", 1}});
  // The second stream starts only after the first has delivered a message, which fixes who gets
  // number 0 and who gets 1.
  ASSERT_TRUE(host.wait_for([&](const Json& j) { return j.value("call", 0) == first && j.contains("message"); }));
  int second = host.start_call("api_event_stream", {{"url", server.url("/silent")}, {"onEvent", 1}});
  ASSERT_TRUE(host.wait_for([&](const Json& j) { return j.value("call", 0) == second && j.contains("message"); }));
  // The later stream is cancelled first, so a swapped numbering would leave the wait for `second`
  // without its answer.
  ok(host.call("cancel_api_stream", {{"streamId", "anonymous-1"}}));
  EXPECT_EQ(ok(host.wait_answer(second, 5s))["cancelled"], true);
  ok(host.call("cancel_api_stream", {{"streamId", "anonymous-0"}}));
  EXPECT_EQ(ok(host.wait_answer(first, 5s))["cancelled"], true);
}

TEST_F(ProxyStreams, TextStream) {
  // The first cut falls inside a two-byte character, and the last piece starts with a byte that is
  // not valid UTF-8.
  server.on("/t", Reply::stream({"h\xC3", "\xA9llo ", "\xFF!"}, 20ms, "text/plain").header("ETag", "\"e\""));
  int id = host.start_call("api_text_stream", {{"url", server.url("/t")}, {"onEvent", 1}, {"streamId", "t1"}});
  auto result = ok(host.wait_answer(id));
  const Json headers = {{"content-type", "text/plain"}, {"etag", "\"e\""}};
  EXPECT_EQ(result, (Json{{"status", 200}, {"headers", headers}, {"cancelled", false}}));
  std::vector<Json> msgs = host.messages(id);
  // A head, at least one chunk and an end. The number of chunks is left open, because pieces may
  // be joined or split on the way.
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs.front(), (Json{{"kind", "head"}, {"status", 200}, {"headers", headers}}));
  EXPECT_EQ(msgs.back(), (Json{{"kind", "end"}}));
  std::string text;
  for (std::size_t i = 1; i + 1 < msgs.size(); ++i) {
    EXPECT_EQ(msgs[i]["kind"], "chunk");
    EXPECT_NE(msgs[i]["text"], "");
    text += msgs[i]["text"].get<std::string>();
  }
  // The split character comes out whole, and the invalid byte is replaced by U+FFFD, which is EF
  // BF BD in UTF-8.
  EXPECT_EQ(text, "h\xC3\xA9llo \xEF\xBF\xBD!");
  // With no method given this command posts, and it adds no Accept header of its own.
  EXPECT_EQ(server.requests_to("/t").back().method, "POST");
  EXPECT_EQ(server.requests_to("/t").back().header("accept"), std::nullopt);

  // Unlike api_event_stream, this command requires a streamId, and the failure is a plain sentence
  // instead of an object with a code.
  auto refused = host.call("api_text_stream", {{"url", server.url("/t")}, {"onEvent", 1}});
  EXPECT_EQ(error(refused),
            "invalid args `streamId` for command `api_text_stream`: command api_text_stream missing required key "
            "streamId");
}

TEST_F(ProxyStreams, DataStream) {
  // Here each "data: " line is a message of its own, so the second block gives two: the euro sign,
  // split over two pieces, and "c" without its carriage return. "data:x" lacks the space and is
  // passed over, and "z" never gets its blank line.
  server.on("/d",
            Reply::stream({"data: a\n\ndata: \xE2\x82", "\xAC\ndata:x\nevent: e\ndata: c\r\n\n", "data: z\n"}, 10ms));
  int id =
      host.start_call("api_stream", {{"url", server.url("/d")}, {"body", nullptr}, {"onEvent", 1}, {"apiKey", "key"}});
  EXPECT_EQ(ok(host.wait_answer(id)), 200);
  EXPECT_EQ(host.messages(id), (std::vector<Json>{"a", "\xE2\x82\xAC", "c"}));
  auto r = server.requests_to("/d").back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, "null");
  EXPECT_EQ(r.header("accept"), "text/event-stream");
  EXPECT_EQ(r.header("authorization"), "Bearer key");

  // An error status becomes a command error that holds the status and the body as text, not an
  // answer with a status field.
  server.on("/denied", Reply::json(R"({"error":"expired"})", 401));
  EXPECT_EQ(error(host.call("api_stream", {{"url", server.url("/denied")}, {"body", {{"q", 1}}}, {"onEvent", 1}})),
            R"(HTTP 401: {"error":"expired"})");
  EXPECT_EQ(error(host.call("api_stream", {{"url", "https://other.example/"}, {"body", 1}, {"onEvent", 1}})),
            "host not allowed");
}

TEST_F(ProxyStreams, ManyEventsInOrder) {
  std::vector<std::string> pieces;
  std::string piece;
  for (int i = 0; i < 20000; ++i) {
    piece += "id: " + std::to_string(i) + "\ndata: " + std::to_string(i) + "\n\n";
    // Pieces are closed at the end of an event once they pass 7000 bytes. The string is cleared
    // after the move because a moved-from string has no promised content.
    if (piece.size() > 7000) pieces.push_back(std::move(piece)), piece.clear();
  }
  pieces.push_back(piece);
  server.on("/many", Reply::stream(pieces, 0ms));
  int id = host.start_call("api_event_stream", {{"url", server.url("/many")}, {"onEvent", 1}});
  EXPECT_EQ(ok(host.wait_answer(id, 60s))["cancelled"], false);
  auto msgs = host.messages(id);
  // Must stop the test on failure, since the loop below indexes up to 19999.
  ASSERT_EQ(msgs.size(), 20000u);
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(msgs[i], event(std::to_string(i), "message", std::to_string(i)));
}

// The host raises its soft descriptor limit to the hard one; under a hard
// limit that streams use up, the stream that finds no descriptor fails at
// once with a clear error, commands that need none still answer, and once
// the streams end new ones run.
TEST(ProxyDescriptors, TheSoftLimitIsRaisedAndRunningOutFailsAtOnce) {
  // Starts the host under prlimit, which sets the limits and then replaces itself with the host,
  // so the child's pid is the host's own. The argument is "soft:hard".
  auto limited = [](const std::string& nofile) {
    HeadlessHost::Options o{trust_test_ca_env()};
    o.program = "/usr/bin/prlimit";
    o.args = {"--nofile=" + nofile, "--", headless_path()};
    return o;
  };
  {
    HeadlessHost raised(limited("256:2048"));
    // The soft limit is the first column after the name, so finding 2048 there means it was raised
    // from 256 to the hard limit.
    EXPECT_NE(read_file("/proc/" + std::to_string(raised.pid()) + "/limits").find("Max open files            2048"),
              std::string::npos);
  }
  HttpsServer server;
  Reply silent = Reply::stream({"data: 1\n\n"}, 0ms);
  silent.stall = true;
  server.on("/silent", silent);
  // Soft and hard are equal, so there is nothing to raise and 28 is final.
  HeadlessHost host(limited("28:28"));
  ASSERT_TRUE(host.call("configure_api_origins", {{"origins", {server.origin()}}}).contains("ok"));
  std::vector<int> open;
  Json refused;
  // Each open stream holds at least one descriptor, so 28 rounds are enough to run out. The loop
  // ends at the first refusal.
  for (int i = 0; i < 28 && refused.is_null(); ++i) {
    int id = host.start_call("api_event_stream",
                             {{"url", server.url("/silent")}, {"onEvent", 1}, {"streamId", "s" + std::to_string(i)}});
    // The first line for a call settles its fate: a message means the stream runs, anything else
    // is the refusal.
    auto first = host.wait_for([&](const Json& j) { return j.value("call", 0) == id; }, 30s);
    ASSERT_TRUE(first);
    if (first->contains("message")) open.push_back(id);
    else refused = *first;
  }
  ASSERT_FALSE(refused.is_null()) << "the streams never ran out of descriptors";
  ASSERT_GE(open.size(), 3u);
  EXPECT_EQ(refused["error"], (Json{{"code", "network"}, {"message", "could not reach the server"}}));
  // Said before the answer, on another pipe, which the test reads on a thread of its own.
  const std::string said = "[nuvra http] no file descriptor left for a connection (the limit is 28)";
  EXPECT_TRUE(eventually([&] { return host.stderr_text().find(said) != std::string::npos; }, 60s))
      << host.stderr_text();
  EXPECT_TRUE(host.call("device_label").contains("ok"));
  // Only the last call was refused, so the entry at index i in `open` belongs to the stream id "s"
  // plus i.
  for (std::size_t i = 0; i < open.size(); ++i) host.call("cancel_api_stream", {{"streamId", "s" + std::to_string(i)}});
  for (int id : open) EXPECT_EQ(host.wait_answer(id, 10s).value("ok", Json())["cancelled"], true);
  // Needs a descriptor that the cancelled streams have given back.
  int again = host.start_call("api_event_stream", {{"url", server.url("/silent")}, {"onEvent", 1}, {"streamId", "z"}});
  EXPECT_TRUE(host.wait_for([&](const Json& j) { return j.value("call", 0) == again && j.contains("message"); }, 30s));
  host.call("cancel_api_stream", {{"streamId", "z"}});
  EXPECT_TRUE(host.wait_answer(again, 10s).contains("ok"));
}

}  // namespace
}  // namespace nuvra::test
