// The guarded download against the loopback HTTPS server, and its pure
// rules (content types, error classes).
#include "gateway/download/guarded_download.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "runtime/completion.h"
#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/test_ca.h"

namespace nuvra::gateway::download {
namespace {

using namespace std::chrono_literals;
using test::HttpsServer;
using test::Reply;

// Dereferences the parse result without a test, so it is for URLs known to be valid.
url::Url parse(const std::string& s) { return *url::parse(s); }

// Covers the trimming, the case folding, the cut at ';' and near misses such as
// "application/json5", which merely begins like an admitted type.
TEST(ContentTypes, TextOrJson) {
  struct Case {
    std::optional<std::string> type;
    bool text_or_json;
  };
  // "text/" passes because the prefix alone is enough, while "text" lacks the slash. An absent
  // type and an empty one are both refused.
  const Case cases[] = {
      {"Text/Plain; charset=UTF-8", true},
      {"application/json", true},
      {"  application/ld+json  ", true},
      {"application/vnd.api+json; charset=utf-8", true},
      {"text/", true},
      {"application/jsonp", false},
      {"application/json5", false},
      {"textual/x", false},
      {"image/png", false},
      {"", false},
      {"text", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> v;
    // The view points into the table's own string, which outlives the call.
    if (c.type) v = *c.type;
    EXPECT_EQ(is_text_or_json_content_type(v), c.text_or_json) << c.type.value_or("(none)");
    EXPECT_TRUE(accept_any_content_type(v));
  }
}

// Transport, InvalidRequest and BodySource must all come out as "network", since the page is told
// no more than that the server could not be reached.
TEST(Errors, Classification) {
  using http::ErrorKind;
  struct Case {
    ErrorKind kind;
    std::string code, message;
  };
  const Case cases[] = {
      {ErrorKind::RedirectRefused, "redirect_refused", "redirect to another host refused"},
      {ErrorKind::TimedOut, "timeout", "the request timed out"},
      {ErrorKind::Transport, "network", "could not reach the server"},
      {ErrorKind::InvalidRequest, "network", "could not reach the server"},
      {ErrorKind::BodySource, "network", "could not reach the server"},
  };
  for (const auto& c : cases) {
    auto e = classify_request_error(http::RequestError{c.kind, "detail", 0});
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    // No status is set, because these failures are not HTTP answers; a status comes with the
    // "http" code.
    EXPECT_FALSE(e.status);
  }
}

// Runs the real policy client against a local HTTPS server. The CA variable is declared before the
// server, so it is in place before the server starts and is restored after the server has gone.
class GuardedDownload : public ::testing::Test {
 protected:
  test::ScopedEnv ca_env{test::trust_test_ca_env()};

  // Built anew at each call from the server's origin. With no host patterns, a URL passes by
  // matching that origin exactly.
  UrlPolicy policy() const { return new_url_policy({server.origin()}, {}); }

  // Runs both stages with one limit, as a caller must, and answers the error of whichever stage
  // fails. A test that expects too_large therefore does not show by itself which stage refused.
  Expected<fw::Bytes, fw::CommandError> fetch(const std::string& path, std::uint64_t limit,
                                              ContentTypeCheck accept = accept_any_content_type) {
    auto r = rt::block_on(get_checked(http::policy_http_client(), policy(), server.url(path), limit, accept));
    if (!r) return make_unexpected(r.error());
    return rt::block_on(read_body_limited(std::move(*r), limit));
  }

  // Reduces a fetch to one string, "ok" or "code: message", so a test can compare the whole
  // outcome in one line.
  std::string error(const std::string& path, std::uint64_t limit = 1 << 20,
                    ContentTypeCheck accept = accept_any_content_type) {
    auto r = fetch(path, limit, accept);
    return r ? "ok" : r.error().code_message();
  }

  HttpsServer server;
};

TEST_F(GuardedDownload, SendsTheUserAgentAndReadsTheBody) {
  // The length 8 is given because the body starts with a zero byte; without it the string would be
  // built empty.
  server.on("/a", Reply::text(std::string("\0\1binary", 8), "image/png"));
  auto body = fetch("/a", 1 << 20);
  ASSERT_TRUE(body);
  EXPECT_EQ(std::string(body->begin(), body->end()), std::string("\0\1binary", 8));
  auto rec = server.requests_to("/a").at(0);
  EXPECT_EQ(rec.method, "GET");
  EXPECT_EQ(rec.header("user-agent"), "nuvra-desktop/0.1.12");
}

// The policy admits nothing, and the empty request list shows that the refusal comes before
// anything is sent.
TEST_F(GuardedDownload, PolicyRefusalSendsNothing) {
  auto r = rt::block_on(
      get_checked(http::policy_http_client(), new_url_policy({}, {}), server.url("/a"), 10, accept_any_content_type));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code_message(), "host_not_allowed: host not allowed");
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(GuardedDownload, StatusesOutsideTwoHundreds) {
  server.on("/missing", Reply::text("nope", "text/plain", 404));
  // 204 lies inside 200..299, so it succeeds with an empty body instead of failing for want of
  // one.
  server.on("/empty", Reply::status_only(204));
  server.on("/boom", Reply::status_only(500));
  auto r = rt::block_on(
      get_checked(http::policy_http_client(), policy(), server.url("/missing"), 10, accept_any_content_type));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "http");
  EXPECT_EQ(r.error().message, "HTTP 404");
  EXPECT_EQ(r.error().status, 404);
  EXPECT_EQ(error("/boom"), "http: HTTP 500");
  auto empty = fetch("/empty", 10);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Tries the limit from both sides: a body of 65536 bytes passes, and one more byte is refused,
// whether the length declares it or the count finds it.
TEST_F(GuardedDownload, Limits) {
  constexpr std::uint64_t limit = 65536;
  Reply declared = Reply::bytes(limit + 1);
  declared.stall = true;  // never needed: the answer is refused at its head
  server.on("/declared", declared);
  // The "/exact" body ends right at the limit, where `total > limit` is still false. "/over" sends
  // the same bytes and one more, which brings the total to 65537.
  server.on("/exact", Reply::stream({HttpsServer::pattern_bytes(0, limit)}, 0ms, "application/octet-stream"));
  server.on("/over", Reply::stream({HttpsServer::pattern_bytes(0, limit), "x"}, 0ms, "application/octet-stream"));
  server.on("/exact-declared", Reply::bytes(limit));
  EXPECT_EQ(error("/declared", limit), "too_large: larger than 65536 bytes");
  EXPECT_EQ(error("/exact", limit), "ok");
  EXPECT_EQ(error("/exact-declared", limit), "ok");
  EXPECT_EQ(error("/over", limit), "too_large: larger than 65536 bytes");
}

// "/odd" begins with "text/plain", yet its name holds the byte 0xE9. checked_content_type then
// reports no type at all, so the text predicate refuses it and the one that accepts anything still
// passes.
TEST_F(GuardedDownload, ContentTypePredicateSeesOnlyVisibleAscii) {
  server.on("/json", Reply::json("{}"));
  server.on("/png", Reply::text("x", "image/png"));
  server.on("/odd", Reply::text("x", "text/plain; name=\xe9t\xe9"));
  EXPECT_EQ(error("/json", 100, is_text_or_json_content_type), "ok");
  EXPECT_EQ(error("/png", 100, is_text_or_json_content_type), "bad_content_type: unexpected content type");
  EXPECT_EQ(error("/odd", 100, is_text_or_json_content_type), "bad_content_type: unexpected content type");
  EXPECT_EQ(error("/odd", 100, accept_any_content_type), "ok");
}

// "/r1" leads to "/r2", "/r3" and "/final", which makes three redirects. "/r0" puts one more in
// front and is refused with the same code as a change of host.
TEST_F(GuardedDownload, RedirectsStayOnTheFirstOrigin) {
  server.on("/final", Reply::text("done"));
  server.on("/r3", Reply::redirect("/final"));
  server.on("/r2", Reply::redirect(server.url("/r3"), 301));
  // A relative location: seen from "/r1", "r2" means "/r2".
  server.on("/r1", Reply::redirect("r2", 307));
  server.on("/r0", Reply::redirect("/r1", 308));
  EXPECT_EQ(error("/r1"), "ok");  // three redirects
  EXPECT_EQ(server.requests_to("/final").at(0).header("user-agent"), "nuvra-desktop/0.1.12");
  EXPECT_EQ(error("/r0"), "redirect_refused: redirect to another host refused");  // a fourth

  const std::string port = std::to_string(server.port());
  // These three targets each change one part of the origin: the host name, the scheme or the port.
  // A changed name is refused even where localhost is the same machine.
  server.on("/host", Reply::redirect("https://localhost:" + port + "/final"));
  server.on("/scheme", Reply::redirect("http://127.0.0.1:" + port + "/final"));
  server.on("/port", Reply::redirect("https://127.0.0.1:" + std::to_string(test::closed_port()) + "/final"));
  for (const char* path : {"/host", "/scheme", "/port"}) {
    EXPECT_EQ(error(path), "redirect_refused: redirect to another host refused") << path;
  }
  // The single arrival is that of the "/r1" chain, so none of the refused redirects reached
  // "/final".
  EXPECT_EQ(server.count("/final"), 1u);

  // A redirect that names no usable location reaches the status check.
  server.on("/nowhere", Reply::status_only(302));
  // The client hands the 302 back as an ordinary answer, and get_checked refuses it for lying
  // outside 200..299.
  EXPECT_EQ(error("/nowhere"), "http: HTTP 302");
}

// Sends through shared_http_client directly, without get_checked, so the 302 and its headers
// arrive as a successful response and "/final" is not requested.
TEST_F(GuardedDownload, ApiClientNeverFollows) {
  server.on("/moved", Reply::redirect("/final").header("X-Request-Id", "r1"));
  server.on("/final", Reply::text("done"));
  http::Request req;
  req.url = parse(server.url("/moved"));
  auto r = rt::block_on(http::shared_http_client().send(std::move(req)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 302);
  EXPECT_EQ(*r->header("location"), "/final");
  // The header was set as "X-Request-Id" and is looked up in lower case.
  EXPECT_EQ(*r->header("x-request-id"), "r1");
  EXPECT_EQ(server.count("/final"), 0u);
}

TEST_F(GuardedDownload, TransportFailures) {
  // The closed port is itself an allowed origin, so the policy passes and the failure comes from
  // the connection.
  const UrlPolicy closed = new_url_policy({"https://127.0.0.1:" + std::to_string(test::closed_port())}, {});
  auto r = rt::block_on(
      get_checked(http::policy_http_client(), closed, closed.allowed_origins[0] + "/x", 10, accept_any_content_type));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code_message(), "network: could not reach the server");

  Reply cut = Reply::bytes(1 << 20);
  // Declares 2 MiB but sends 1 MiB. The limit of 4 MiB lets the declared length through, so the
  // error comes from reading the body.
  cut.declared_length = 2 << 20;
  server.on("/cut", cut);
  EXPECT_EQ(error("/cut", 4 << 20), "network: could not reach the server");
}

// The stray byte 0xFF becomes one U+FFFD, and so does the cut-off sequence E2 82 as a whole. The
// literals are split because a hex escape would otherwise take in the "b" or "c" after it.
TEST_F(GuardedDownload, TextReadsInvalidUtf8AsReplacement) {
  server.on("/t", Reply::text("a\xff"
                              "b\xe2\x82"
                              "c",
                              "text/plain"));
  auto t = rt::block_on(
      fetch_text_checked(http::policy_http_client(), policy(), server.url("/t"), 100, is_text_or_json_content_type));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t,
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd"
            "c");
}

}  // namespace
}  // namespace nuvra::gateway::download
