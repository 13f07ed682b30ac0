// The request builder and send_api_request against the loopback HTTPS server.
#include "gateway/api/api_request.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "gateway/api/api_request_send.h"
#include "runtime/completion.h"
#include "runtime/secret_testing.h"
#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/test_ca.h"
#include "support/wait.h"

namespace nuvra::gateway::api {
namespace {

using test::HttpsServer;
using test::Reply;
using Pairs = rt::Headers;

// Each test gets its own loopback server and its own environment. ca_env is declared before
// server, so it is in place before the server is constructed and goes only after the server is
// destroyed.
class ApiRequestTest : public ::testing::Test {
 protected:
  test::ScopedEnv ca_env{test::trust_test_ca_env()};

  // Allows the live server and a second origin that the tests use only for matching URLs, never
  // for a connection. A fresh record comes back on each call, so a test can change its copy
  // without touching what build() uses.
  ApiOriginsRecord record() {
    ApiOriginsRecord r;
    r.origins = {server.origin(), "https://api.example"};
    return r;
  }

  // Several callers dereference the result without checking it, so those must pass a URL whose
  // origin record() allows.
  Expected<ApiRequest, std::string> build(const std::string& url, std::string_view token = "",
                                          std::string method = "GET") {
    return build_api_request(http::shared_http_client(), record(), std::move(method), url, token);
  }

  HttpsServer server;
};

TEST_F(ApiRequestTest, ClientContextThenAuthorizationInOrder) {
  auto r = record();
  r.client_context.capabilities = {"a", "b"};
  r.client_context.ui = "x=1;y=2";
  auto req = build_api_request(http::shared_http_client(), r, "GET", server.url("/v1"), "tok");
  ASSERT_TRUE(req);
  // The whole list is compared, so order counts: the three fixed headers, then the capabilities
  // joined by a comma, then the ui text unchanged, and the credential last.
  EXPECT_EQ(req->request.headers, (Pairs{{"x-nuvra-client-surface", "web"},
                                         {"x-nuvra-client-platform", "desktop"},
                                         {"x-nuvra-client-version", "0.1.12"},
                                         {"x-nuvra-client-capabilities", "a,b"},
                                         {"x-nuvra-client-ui", "x=1;y=2"},
                                         {"Authorization", "Bearer tok"}}));
  auto plain = build(server.url("/v1"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->request.headers.size(), 3u);  // no capabilities, no ui, no token
}

TEST_F(ApiRequestTest, TokenRules) {
  struct Case {
    std::string token;
    std::optional<std::string> authorization;
  } cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\xE3\x80\x80\t\n", std::nullopt},  // ideographic space, tab, LF: all White_Space
      {" t ", "Bearer  t "},               // trimming only decides; the value is untrimmed
  };
  for (const auto& c : cases) {
    auto req = build(server.url("/"), c.token);
    ASSERT_TRUE(req);
    // The builder adds the name as "Authorization", so finding it here also shows that the lookup
    // ignores case. A null pointer means the header is absent, which is not the same as an empty
    // value.
    const std::string* got = req->header("authorization");
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.authorization) << c.token;
  }
  EXPECT_EQ(choose_token(std::string(""), std::string("key")), "");  // a present bearer wins, even empty
  EXPECT_EQ(choose_token(std::nullopt, std::string("key")), "key");
  // With neither token the choice is empty text, which the first row above shows to mean no
  // Authorization header.
  EXPECT_EQ(choose_token(std::nullopt, std::nullopt), "");
}

// Scheme, host and port decide, while path, query and fragment do not. The first row passes
// because scheme and host compare without case and 443 is the default port of https; 8443 on the
// same host is refused. User info refuses a URL even when its host is allowed, and a longer host
// that merely starts with an allowed one does not match.
TEST_F(ApiRequestTest, OriginTest) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"HTTPS://API.Example:443/v1/x", true}, {"https://api.example:8443/v1", false},
      {"https://user@api.example/v1", false}, {"https://:pw@api.example/v1", false},
      {"http://api.example/v1", false},       {"wss://api.example/v1", false},
      {"https://api.example.evil/v1", false}, {"not a url", false},
      {server.url("/ok?q=1#frag"), true},
  };
  for (const auto& c : cases) {
    auto req = build(c.url);
    EXPECT_EQ(bool(req), c.allowed) << c.url;
    if (!req) {
      EXPECT_EQ(req.error(), "host not allowed");
    }
  }
  // A default record allows nothing, not even the server that passes in the table above.
  auto none = build_api_request(http::shared_http_client(), ApiOriginsRecord{}, "GET", server.url("/"), "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "host not allowed");
}

// No origin is added here, yet the error is the busy text and not "host not allowed": a poisoned
// record is reported before the URL is matched against it.
TEST_F(ApiRequestTest, PoisonedOriginsAreBusy) {
  ApiOrigins origins;
  origins.record.poison();
  auto req = prepare_api_request(origins, "GET", server.url("/"), "");
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error(), "API origins are busy");
}

TEST_F(ApiRequestTest, CallerHeadersReplaceContextHeadersForOneRequest) {
  auto r = record();
  r.client_context.ui = "stored=1";
  auto req = build_api_request(http::shared_http_client(), r, "GET", server.url("/"), "");
  ASSERT_TRUE(req);
  ::testing::internal::CaptureStderr();
  // Of the three fields only the ui header is taken over, under the page's spelling of its name;
  // the other two are dropped and reported.
  filter_proxy_request_headers(*req, fw::Fields{{"X-Nuvra-Client-UI", "page=2"}, {"X-Trace", "1"}, {"Accept", "*/*"}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  // One line names all the dropped headers, in lower case and sorted: X-Trace was given before
  // Accept but is printed after it.
  EXPECT_EQ(err, "[nuvra proxy] dropped request headers: accept, x-trace\n");
  EXPECT_EQ(*req->header("x-nuvra-client-ui"), "page=2");
  // Both spellings are counted, because header() would still find a value if the page's header had
  // been added beside the stored one instead of replacing it.
  EXPECT_EQ(std::count_if(req->request.headers.begin(), req->request.headers.end(),
                          [](auto& h) { return h.name == "x-nuvra-client-ui" || h.name == "X-Nuvra-Client-UI"; }),
            1);
  // Filtering changes the request and not the record, so the next request built from the same
  // record has the stored ui value again.
  auto next = build_api_request(http::shared_http_client(), r, "GET", server.url("/"), "");
  EXPECT_EQ(*next->header("x-nuvra-client-ui"), "stored=1");

  ::testing::internal::CaptureStderr();
  // A conditional header from the page passes without a report, and absent headers are accepted as
  // nothing to do.
  filter_proxy_request_headers(*next, fw::Fields{{"if-none-match", "\"e\""}});
  filter_proxy_request_headers(*next, std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // nothing dropped: no line
}

TEST_F(ApiRequestTest, JsonBodies) {
  auto req = build(server.url("/"), "", "POST");
  set_json_body(*req, fw::Json::parse(R"({"b":1,"a":2})"));
  // Object members are written in sorted order, so "a" comes first although the input has "b"
  // first.
  EXPECT_EQ(std::get<std::string>(req->request.body), R"({"a":2,"b":1})");
  EXPECT_EQ(*req->header("content-type"), "application/json");
  // A second call replaces the earlier body, and a bare false is still a body, not the lack of
  // one.
  set_json_body(*req, fw::Json(false));
  EXPECT_EQ(std::get<std::string>(req->request.body), "false");
  auto head = build(server.url("/"), "", "HEAD");
  set_json_body(*head, fw::Json::object());
  // For HEAD the body stays unset, which differs from an empty string, and no content type is
  // added.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(head->request.body));
  EXPECT_EQ(head->header("content-type"), nullptr);
}

TEST_F(ApiRequestTest, SendReturnsEveryStatusWithKeptHeaders) {
  // A 404, a 302 and a 429 must each come back as a value, since an error is kept for a request
  // that got no whole answer.
  server.on("/missing", Reply::json(R"({"error":"nope"})", 404).header("X-Request-Id", "r-1"));
  server.on("/moved", Reply::redirect("/elsewhere", 302).header("ETag", "\"m\""));
  server.on("/slow-down", Reply::text("wait", "text/plain", 429).header("Retry-After", "7"));
  server.on("/bytes", Reply::text(std::string("\xFF\xFE", 2), "text/plain"));

  auto missing = rt::block_on(send_api_request(*build(server.url("/missing"))));
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"error":"nope"})");
  // Kept headers are stored under lower-case names, whatever case the server used.
  EXPECT_EQ(missing->headers.at("x-request-id"), "r-1");

  auto moved = rt::block_on(send_api_request(*build(server.url("/moved"))));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->headers.count("location"), 0u);
  EXPECT_EQ(moved->headers.at("etag"), "\"m\"");
  EXPECT_EQ(server.count("/elsewhere"), 0u);  // never followed

  auto slow = rt::block_on(send_api_request(*build(server.url("/slow-down"))));
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->headers.at("retry-after"), "7");

  auto bytes = rt::block_on(send_api_request(*build(server.url("/bytes"))));
  ASSERT_TRUE(bytes);
  // Each invalid byte becomes its own U+FFFD, three bytes in UTF-8, so the two bytes sent arrive
  // as six.
  EXPECT_EQ(bytes->body, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(ApiRequestTest, SendFailures) {
  Reply cut = Reply::text("half");
  // The head announces 100 bytes but only the four of "half" follow, so the failure falls in the
  // body, after a good status.
  cut.declared_length = 100;
  server.on("/cut", cut);
  auto broken = rt::block_on(send_api_request(*build(server.url("/cut"))));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "error decoding response body");

  auto r = record();
  const std::string closed = "https://127.0.0.1:" + std::to_string(test::closed_port());
  // Without this entry the builder would refuse the URL as "host not allowed" and no connection
  // would be tried.
  r.origins.push_back(closed);
  auto refused =
      rt::block_on(send_api_request(*build_api_request(http::shared_http_client(), r, "GET", closed + "/x", "")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "error sending request for url (" + closed + "/x)");

  // The line feed passes the builder, so the request exists; it fails on sending, before anything
  // reaches the server.
  auto lf = rt::block_on(send_api_request(*build(server.url("/never"), "to\nken")));
  ASSERT_FALSE(lf);
  EXPECT_EQ(lf.error(), "builder error");
  EXPECT_EQ(server.count("/never"), 0u);
}

// Every copy of the credential the program makes is overwritten once the
// request is done with: the header value, sent or not, and the line handed
// to libcurl.
TEST_F(ApiRequestTest, TheCredentialIsOverwrittenWhenTheRequestGoes) {
  // The observer may run on the client's thread while the test reads the list, so both sides take
  // this lock.
  std::mutex mu;
  std::vector<std::string> wiped;
  rt::set_wipe_observer_for_tests([&](std::string_view s) {
    std::lock_guard lk(mu);
    wiped.emplace_back(s);
  });
  // Counts whole texts only, so the full "Authorization: ..." line is not counted among the bare
  // header values.
  auto seen = [&](const std::string& text) {
    std::lock_guard lk(mu);
    return std::count(wiped.begin(), wiped.end(), text);
  };
  { auto unsent = build(server.url("/v1"), "tok-unsent"); }
  // The braces above end the request's life first, so its single header value must already be
  // overwritten although nothing was sent.
  EXPECT_EQ(seen("Bearer tok-unsent"), 1);

  server.on("/v1", Reply::text("ok"));
  auto sent = rt::block_on(send_api_request(*build(server.url("/v1"), "tok-sent")));
  ASSERT_TRUE(sent) << sent.error();
  // The transfer may end on the client's own thread.
  EXPECT_TRUE(
      test::eventually([&] { return seen("Bearer tok-sent") == 1 && seen("Authorization: Bearer tok-sent") == 2; }));
  rt::set_wipe_observer_for_tests({});
  for (const auto& w : wiped) EXPECT_NE(w.find("tok-"), std::string::npos) << "only the credential is wiped: " << w;
}

TEST_F(ApiRequestTest, SendsMethodBodyAndHeadWithoutBody) {
  server.on("/echo", Reply::text("ok"));
  auto post = build(server.url("/echo"), "k", "PATCH");
  set_json_body(*post, fw::Json::parse(R"({"z":[1,{"b":0,"a":1}]})"));
  ASSERT_TRUE(rt::block_on(send_api_request(std::move(*post))));
  auto seen = server.requests_to("/echo").back();
  EXPECT_EQ(seen.method, "PATCH");
  // Sorting reaches objects nested in arrays, while the array's own order is kept.
  EXPECT_EQ(seen.body, R"({"z":[1,{"a":1,"b":0}]})");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.header("authorization"), "Bearer k");
  EXPECT_EQ(seen.header("accept"), std::nullopt);
  EXPECT_EQ(seen.header("user-agent"), std::nullopt);

  // A HEAD answer announces a length it never sends; the call must not wait for it.
  server.on("/head", Reply::text(std::string(5000, 'x')), "HEAD");
  auto head = rt::block_on(send_api_request(*build(server.url("/head"), "", "HEAD")));
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(server.requests_to("/head").back().body, "");
}

TEST_F(ApiRequestTest, LargeBodyArrivesWhole) {
  std::string text;
  // Counting lines differ from each other, so a lost, repeated or swapped piece changes the text.
  // The loop stops at the first size of at least 20,971,520 bytes, well below kMaxApiResponseBody.
  for (int i = 0; text.size() < (20u << 20); ++i) text += std::to_string(i) + "\n";
  server.on("/big", Reply::text(text));
  auto big = rt::block_on(send_api_request(*build(server.url("/big"))));
  ASSERT_TRUE(big) << big.error();
  // EXPECT_EQ would print both texts on a mismatch, about 20 MiB each.
  EXPECT_TRUE(big->body == text);
}

}  // namespace
}  // namespace nuvra::gateway::api
