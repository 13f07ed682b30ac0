// fetch_bytes through nuvra-headless: the media URL policy, the guarded
// download's errors in "code: message" form, and the trust store.
#include "integration/gateway_fixture.h"

namespace nuvra::test {
namespace {

using namespace std::chrono_literals;

// Drives fetch_bytes against a loopback HTTPS server and compares the decoded body or the error
// string with what is expected. The base SetUp starts the host, then the server is declared as its
// API origin; a test registers its replies after that and fetches last. The server's request
// counts show whether a URL got as far as the network. The trust and time-out tests build their
// own hosts, because they need a different trust store or a server that stays silent.
class GatewayFetch : public GatewayTest {
 protected:
  void SetUp() override {
    // The base class creates the host that declare_server calls, so it has to run first.
    GatewayTest::SetUp();
    ASSERT_TRUE(resolved_null(declare_server()));
  }
  Json fetch(const std::string& url) { return host->call("fetch_bytes", {{"url", url}}, 60s); }
};

TEST_F(GatewayFetch, AnswersExactlyTheBodyBytesWhateverTheType) {
  // The length is given because the literal holds two NUL bytes: without the 11, the string would
  // end after the first 8 bytes.
  const std::string binary("\x89PNG\r\n\x1a\n\0\0\xff", 11);
  server.on("/img.png", Reply::text(binary, "image/png"));
  server.on("/odd", Reply::text("x", "application/x-something-else"));
  server.on("/big", Reply::bytes(3 << 20));
  EXPECT_EQ(bytes_of(fetch(server.url("/img.png"))), binary);
  EXPECT_EQ(bytes_of(fetch(server.url("/odd"))), "x");
  EXPECT_TRUE(bytes_of(fetch("  " + server.url("/img.png") + "\n")) == binary);  // trimmed
  // Comparing inside EXPECT_TRUE keeps a failure from printing 3145728 bytes of body.
  EXPECT_TRUE(bytes_of(fetch(server.url("/big"))) == HttpsServer::pattern_bytes(0, 3 << 20));
  EXPECT_EQ(server.requests_to("/img.png").at(0).header("user-agent"), "nuvra-desktop/0.1.12");
}

TEST_F(GatewayFetch, RefusalsAndFailures) {
  server.on("/boom", Reply::status_only(500));
  server.on("/gone", Reply::text("no", "text/plain", 404));
  Reply cut = Reply::bytes(256 << 10);
  // The head promises 1048576 bytes but the body has only 262144, so the fetch must fail instead
  // of returning a short body.
  cut.declared_length = 1 << 20;
  server.on("/cut", cut);
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url, error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/boom", "not_https: only https URLs are allowed"},
      {"ftp://127.0.0.1/x", "not_https: only https URLs are allowed"},
      {"not a url", "invalid_url: not a valid URL"},
      {"", "invalid_url: not a valid URL"},
      {"https://localhost:" + port + "/boom", "host_not_allowed: host not allowed"},
      {"https://user@127.0.0.1:" + port + "/boom", "host_not_allowed: host not allowed"},
      {server.url("/boom"), "http: HTTP 500"},
      {server.url("/gone"), "http: HTTP 404"},
      {server.url("/cut"), "network: could not reach the server"},
      {"https://127.0.0.1:" + std::to_string(closed_port()) + "/x", "host_not_allowed: host not allowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(fetch(c.url)), c.error) << c.url;
  // Several rows name /boom, but only the server.url row may reach it, hence one request.
  EXPECT_EQ(server.count("/boom"), 1u);  // the refused URLs sent nothing
}

TEST_F(GatewayFetch, RedirectsWithinTheOriginAreFollowedOthersRefused) {
  server.on("/final", Reply::text("done", "text/plain"));
  server.on("/hop", Reply::redirect("/final", 301));
  // This leads to the same server and port under another name; only the host differs from the
  // declared origin, and that is enough to refuse it.
  server.on("/away", Reply::redirect("https://localhost:" + std::to_string(server.port()) + "/final"));
  EXPECT_EQ(bytes_of(fetch(server.url("/hop"))), "done");
  EXPECT_EQ(error_of(fetch(server.url("/away"))), "redirect_refused: redirect to another host refused");
}

TEST_F(GatewayFetch, LargerThanTheLimitIsRefusedAtTheHead) {
  // One byte over the limit of 268435456, the smallest size that must be refused.
  Reply huge = Reply::bytes(268435457);
  server.on("/huge", huge);
  EXPECT_EQ(error_of(fetch(server.url("/huge"))), "too_large: larger than 268435456 bytes");
}

TEST(GatewayTrust, UntrustedServerIsANetworkFailure) {
  // No SSL_CERT_FILE: the system's trust store does not know the test CA.
  HttpsServer server;
  server.on("/a", Reply::text("A"));
  HeadlessHost host;
  // Declaring the origin succeeds without trust in its certificate; only the fetch below depends
  // on that.
  ASSERT_TRUE(resolved_null(host.call("configure_api_origins", {{"origins", {server.origin()}}})));
  EXPECT_EQ(error_of(host.call("fetch_bytes", {{"url", server.url("/a")}})), "network: could not reach the server");
  // The handshake fails before an HTTP request is sent, so the server records none.
  EXPECT_EQ(server.count("/a"), 0u);
}

TEST(GatewayTimeout, ServerThatNeverFinishesConnectingTimesOut) {
  // The connect time-out (20 s) covers the TLS handshake.
  SilentServer silent;
  auto host = trusting_host();
  ASSERT_TRUE(resolved_null(host->call("configure_api_origins", {{"origins", {silent.origin()}}})));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(host->call("fetch_bytes", {{"url", silent.origin() + "/x"}}, 60s)),
            "timeout: the request timed out");
  // The bound sits below the 20 seconds to leave slack, yet still fails if the error comes from an
  // early refusal.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15s);
}

}  // namespace
}  // namespace nuvra::test
