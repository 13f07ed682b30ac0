// api_request through nuvra-headless against a loopback HTTPS API.
#include "integration/proxy_fixture.h"

namespace nuvra::test {
namespace {

using ApiRequestCommand = ProxyTest;

// Sends api_request through the host and checks both ends: the answer handed back to the caller,
// and the request as the loopback server recorded it. Each test gets a fresh fixture, so request
// counts start at zero, and the fixture's setup has already declared the server as an allowed
// origin. Routes are registered with server.on before the call that needs them, then ok() or
// error() unwraps the answer. An HTTP error status counts as a result, while a refused,
// unbuildable or broken request comes back as an error sentence. This first test follows one
// request with nearly all arguments set, then a plain one to show what persists.
TEST_F(ApiRequestCommand, TheRoadOfOneRequest) {
  ok(host.call("configure_client_context",
               {{"surface", "desktop"}, {"capabilities", {"video", "audio"}}, {"ui", "theme=dark"}}));
  server.on("/v1/things", Reply::json(R"({"id":1})", 201)
                              .header("ETag", "\"t1\"")
                              .header("Set-Cookie", "s=1")
                              .header("X-Request-Id", "req-9"));
  auto answer = ok(host.call("api_request", {{"method", "post"},
                                             {"url", server.url("/v1/things?x=1")},
                                             {"bearer", "tok"},
                                             {"apiKey", "ignored"},
                                             {"body", Json::parse(R"({"b":[{"y":1,"x":2}],"a":null})")},
                                             {"headers",
                                              {{"If-Match", "\"t0\""},
                                               {"X-Trace", "1"},
                                               {"Accept", "*/*"},
                                               {"accept-language", "de"},
                                               {"X-Nuvra-Client-Ui", "theme=light"}}}}));
  // The Set-Cookie header sent by the server is absent from the expected answer, and the names
  // that pass are in lower case.
  EXPECT_EQ(answer,
            (Json{{"status", 201},
                  {"body", R"({"id":1})"},
                  {"headers", {{"content-type", "application/json"}, {"etag", "\"t1\""}, {"x-request-id", "req-9"}}}}));
  // The members reach the page in their fixed order, as the line carried them.
  EXPECT_EQ(answer.dump(), R"({"status":201,"body":"{\"id\":1}","headers":{"content-type":"application/json",)"
                           R"("etag":"\"t1\"","x-request-id":"req-9"}})");

  auto seen = server.requests_to("/v1/things");
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/things?x=1");
  // Keys arrive sorted at both depths: "a" before "b", and "x" before "y" inside the array. The
  // null member is kept, unlike a body that is null as a whole.
  EXPECT_EQ(r.body, R"({"a":null,"b":[{"x":2,"y":1}]})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  // With both credentials given, the bearer is used and apiKey has no effect.
  EXPECT_EQ(r.header("authorization"), "Bearer tok");
  EXPECT_EQ(r.header("x-nuvra-client-surface"), "desktop");
  EXPECT_EQ(r.header("x-nuvra-client-platform"), "desktop");
  EXPECT_EQ(r.header("x-nuvra-client-version"), "0.1.12");
  // The capabilities were configured as video, audio and are sent in sorted order.
  EXPECT_EQ(r.header("x-nuvra-client-capabilities"), "audio,video");
  EXPECT_EQ(r.header("x-nuvra-client-ui"), "theme=light");  // the caller's replaces the stored one
  EXPECT_EQ(r.header("if-match"), "\"t0\"");
  EXPECT_EQ(r.header("accept-language"), "de");
  // These three are absent for different reasons: the caller's X-Trace and Accept were dropped,
  // while no User-Agent was given and none is added.
  EXPECT_EQ(r.header("x-trace"), std::nullopt);
  EXPECT_EQ(r.header("accept"), std::nullopt);
  EXPECT_EQ(r.header("user-agent"), std::nullopt);
  // Looking up a header by name would not reveal a duplicate, so both spellings are counted to
  // prove that the stored value was replaced and not sent alongside.
  std::size_t ui_headers = 0;
  for (const auto& [name, value] : r.headers) ui_headers += name == "x-nuvra-client-ui" || name == "X-Nuvra-Client-Ui";
  EXPECT_EQ(ui_headers, 1u);
  // One line covers the whole request, with the names in lower case and in sorted order.
  EXPECT_EQ(dropped_lines(), (std::vector<std::string>{"[nuvra proxy] dropped request headers: accept, x-trace"}));

  // The next request carries the stored ui again, and dropping nothing writes nothing.
  ok(host.call("api_request", {{"method", "GET"}, {"url", server.url("/v1/things")}}));
  EXPECT_EQ(server.requests_to("/v1/things")[1].header("x-nuvra-client-ui"), "theme=dark");
  EXPECT_EQ(dropped_lines().size(), 1u);
}

// A null bearer counts as not given and lets apiKey take its place, whereas an empty or blank
// string counts as given and leaves the request without an Authorization header.
TEST_F(ApiRequestCommand, CredentialChoice) {
  server.on("/who", Reply::text("ok"));
  struct Case {
    Json args;
    std::optional<std::string> authorization;
  } cases[] = {
      {{{"bearer", ""}, {"apiKey", "key"}}, std::nullopt},  // an empty bearer still wins
      {{{"bearer", nullptr}, {"apiKey", "key"}}, "Bearer key"},
      {{{"bearer", "  "}}, std::nullopt},
      {{{"bearer", " b "}}, "Bearer  b"},  // the trailing blank is sent, but is no part of a field value
      {Json::object(), std::nullopt},
  };
  for (auto& c : cases) {
    Json args = c.args;
    args["method"] = "GET";
    args["url"] = server.url("/who");
    ok(host.call("api_request", args));
    // The cases share one route, so the last recorded request is the one just made.
    EXPECT_EQ(server.requests_to("/who").back().header("authorization"), c.authorization) << c.args.dump();
  }
}

TEST_F(ApiRequestCommand, MethodsAndBodies) {
  server.on("/m", Reply::text("ok"));
  ok(host.call("api_request", {{"method", "delete"}, {"url", server.url("/m")}}));
  EXPECT_EQ(server.requests_to("/m").back().method, "DELETE");
  // False is a real JSON value, so it is sent as the five characters "false" with a JSON content
  // type.
  ok(host.call("api_request", {{"method", "PUT"}, {"url", server.url("/m")}, {"body", false}}));
  EXPECT_EQ(server.requests_to("/m").back().body, "false");
  EXPECT_EQ(server.requests_to("/m").back().header("content-type"), "application/json");
  // A null body is the same as no body, so the content type goes too.
  ok(host.call("api_request", {{"method", "POST"}, {"url", server.url("/m")}, {"body", nullptr}}));
  EXPECT_EQ(server.requests_to("/m").back().body, "");
  EXPECT_EQ(server.requests_to("/m").back().header("content-type"), std::nullopt);

  EXPECT_EQ(error(host.call("api_request", {{"method", "get put"}, {"url", server.url("/m")}})),
            "invalid method: get put");
  // Still three, from the DELETE, PUT and POST above: the malformed method is refused before
  // anything is sent.
  EXPECT_EQ(server.count("/m"), 3u);

  // HEAD: no body sent, none waited for.
  server.on("/h", Reply::text(std::string(10000, 'x')), "HEAD");
  // The short limit catches a client that waits for the 10000 bytes of the registered reply, which
  // a HEAD answer never carries. The body argument is accepted but must not reach the server.
  auto head = ok(host.call("api_request", {{"method", "head"}, {"url", server.url("/h")}, {"body", {{"a", 1}}}}, 5s));
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["body"], "");
  EXPECT_EQ(server.requests_to("/h").back().body, "");
}

TEST_F(ApiRequestCommand, StatusesAreResultsAndRedirectsAreNotFollowed) {
  server.on("/gone", Reply::json(R"({"error":"gone"})", 404));
  server.on("/old", Reply::redirect("/new", 302));
  server.on("/busy", Reply::text("later", "text/plain", 429).header("Retry-After", "7"));
  // Neither byte is valid in UTF-8. Each becomes one replacement character, EF BF BD, so two bytes
  // in give six bytes out.
  server.on("/bad-bytes", Reply::text(std::string("\xFF\xFE", 2)));
  EXPECT_EQ(ok(host.call("api_request", {{"method", "GET"}, {"url", server.url("/gone")}}))["body"],
            R"({"error":"gone"})");
  auto moved = ok(host.call("api_request", {{"method", "GET"}, {"url", server.url("/old")}}));
  EXPECT_EQ(moved["status"], 302);
  // The caller sees the 302 itself but not its target, because the location header is not passed
  // on.
  EXPECT_FALSE(moved["headers"].contains("location"));
  EXPECT_EQ(server.count("/new"), 0u);
  EXPECT_EQ(ok(host.call("api_request", {{"method", "GET"}, {"url", server.url("/busy")}}))["headers"]["retry-after"],
            "7");
  EXPECT_EQ(ok(host.call("api_request", {{"method", "GET"}, {"url", server.url("/bad-bytes")}}))["body"],
            "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(ApiRequestCommand, FailuresArePlainSentences) {
  EXPECT_EQ(error(host.call("api_request", {{"method", "GET"}, {"url", "https://elsewhere.example/x"}})),
            "host not allowed");
  // A line break cannot be part of a header value, so building the request fails and the count
  // below stays at zero.
  EXPECT_EQ(error(host.call("api_request", {{"method", "GET"}, {"url", server.url("/x")}, {"bearer", "a\nb"}})),
            "builder error");
  EXPECT_EQ(server.count("/x"), 0u);
  Reply cut = Reply::text("half");
  // The reply promises 50 bytes and delivers the 4 of "half". Although the status has arrived by
  // then, a body cut short makes the whole call an error instead of a partial result.
  cut.declared_length = 50;
  server.on("/cut", cut);
  EXPECT_EQ(error(host.call("api_request", {{"method", "GET"}, {"url", server.url("/cut")}})),
            "error decoding response body");
  auto missing = error(host.call("api_request", {{"method", "GET"}}));
  EXPECT_EQ(missing, "invalid args `url` for command `api_request`: command api_request missing required key url");
}

// The address in the message is the encoded one: the blank in "/a b" shows as "%20".
TEST_F(ApiRequestCommand, SendFailureNamesTheUrl) {
  // A second host whose declared origin has nothing listening.
  HeadlessHost other(HeadlessHost::Options{trust_test_ca_env()});
  const std::string origin = "https://127.0.0.1:" + std::to_string(closed_port());
  ASSERT_TRUE(other.call("configure_api_origins", {{"origins", {origin}}}).contains("ok"));
  EXPECT_EQ(error(other.call("api_request", {{"method", "GET"}, {"url", origin + "/a b"}})),
            "error sending request for url (" + origin + "/a%20b)");
}

TEST_F(ApiRequestCommand, LargeBody) {
  std::string text;
  // The text grows to at least 12 MiB (12 << 20 = 12582912 bytes). Numbered lines make the content
  // differ throughout, so a lost, repeated or swapped piece changes the result.
  for (int i = 0; text.size() < (12u << 20); ++i) text += "line " + std::to_string(i) + "\n";
  server.on("/big", Reply::text(text));
  auto big = ok(host.call("api_request", {{"method", "GET"}, {"url", server.url("/big")}}, 180s));
  // Comparing inside EXPECT_TRUE keeps a failure from printing both texts in full, as EXPECT_EQ
  // would try to do.
  EXPECT_TRUE(big["body"] == text);
}

}  // namespace
}  // namespace nuvra::test
