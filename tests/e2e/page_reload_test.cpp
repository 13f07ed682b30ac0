// A page that reloads with a stream open: the stream it opened ends, and the
// service sees its connection close; the new page's streams run.
#include <chrono>

#include "e2e_fixture.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace nuvra::test {
namespace {

using Clock = std::chrono::steady_clock;

class PageReload : public DesktopTest {};

TEST_F(PageReload, TheStreamsThePageOpenedEndWithIt) {
  HttpsServer server;
  // After one event the reply stalls with its connection held, so a close the server sees comes
  // from the program's side.
  Reply silent = Reply::stream({"data: 1\n\n"}, 0ms);
  silent.stall = true;
  server.on("/sse", silent);
  DesktopApp::Options o;
  o.env = trust_test_ca_env();
  start(std::move(o));
  ASSERT_TRUE(eventually("window.__e2e && window.__e2e.loaded")) << app().stderr_text();
  app().eval("return await __NUVRA__.invoke('configure_api_origins', { origins: [" + Json(server.origin()).dump() +
             "] });");
  // The invoke is not awaited, so the eval returns while the stream is still open. The same script
  // runs in the old and the new document, with the same stream id.
  const std::string open_stream = R"(
    window.__seen = 0;
    const ch = new __NUVRA__.Channel(() => { window.__seen++; });
    __NUVRA__.invoke("api_event_stream", { url: )" +
                                  Json(server.url("/sse")).dump() +
                                  R"(, onEvent: ch, streamId: "s" });
    return null;)";
  app().eval(open_stream);
  ASSERT_TRUE(eventually("window.__seen === 1"));
  ASSERT_TRUE(server.wait_stalled(1));

  const auto reloaded = Clock::now();
  // The timer lets the script hand back its answer before the reload takes its page away.
  app().js("setTimeout(() => location.reload(), 0); return null;");
  ASSERT_TRUE(server.wait_stalls_left_by_peer(1, 30s)) << "the old page's stream still holds its connection";
  const auto closed_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - reloaded);
  RecordProperty("connection_closed_after_ms", int(closed_after.count()));

  // The old document has loaded set too, but its __seen is 1; undefined shows that a new document
  // is answering.
  ASSERT_TRUE(eventually("window.__e2e && window.__e2e.loaded && window.__seen === undefined"));
  app().eval(open_stream);
  ASSERT_TRUE(eventually("window.__seen === 1"));
  // The server's count runs on through the test: stall 1 was the old page's, stall 2 is this one.
  ASSERT_TRUE(server.wait_stalled(2));
  app().eval("return await __NUVRA__.invoke('cancel_api_stream', { streamId: 's' });");
  EXPECT_TRUE(server.wait_stalls_left_by_peer(2, 30s));
}

}  // namespace
}  // namespace nuvra::test
