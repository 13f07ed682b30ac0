// fetch_plugin_releases and fetch_skill_source through the headless host,
// against the loopback HTTPS server of the test CA.
#include <gtest/gtest.h>

#include "support/headless_host.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace nuvra::test {
namespace {

// Yields null after a non-fatal failure when there is no error, so the caller's own comparison
// still runs.
Json error_of(const Json& answer) {
  EXPECT_TRUE(answer.contains("error")) << answer.dump();
  return answer.value("error", Json());
}

// The server is declared before the host, so it is built first and destroyed last. Each test gets
// a new pair, which is why request counts can be compared with absolute numbers.
class AddonsFetch : public ::testing::Test {
 protected:
  static HeadlessHost::Options trusting() {
    HeadlessHost::Options o;
    o.env = trust_test_ca_env();
    return o;
  }
  Json releases(const std::string& origin) { return host.call("fetch_plugin_releases", {{"origin", origin}}); }

  HttpsServer server;
  HeadlessHost host{trusting()};
};

TEST_F(AddonsFetch, ReleaseListComesFromTheOriginsFixedPath) {
  const std::string list = R"({"blender":{"version":"1.3.0"},"afterEffects":{"version":"2.1.0"}})";
  server.on("/downloads/plugins.json", Reply::json(list));
  // Path, query and fragment of the given text are dropped; blanks around it
  // are accepted; the port stays.
  for (const std::string& origin :
       {server.origin(), server.url("/somewhere/else?x=1#top"), " \t" + server.origin() + "/\n"}) {
    SCOPED_TRACE(origin);
    // The answer is the body as one JSON string, not a parsed object.
    EXPECT_EQ(releases(origin).value("ok", Json()), list);
  }
  auto seen = server.requests_to("/downloads/plugins.json");
  // One request for each of the three origins; a request to the path given in the second one would
  // be missing here.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/downloads/plugins.json");
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("user-agent"), "nuvra-desktop/0.1.12");
}

TEST_F(AddonsFetch, ReleaseListFailuresAreCommandErrors) {
  EXPECT_EQ(error_of(releases("not a url")), command_error("invalid_url", "not a valid URL"));
  EXPECT_EQ(error_of(releases("")), command_error("invalid_url", "not a valid URL"));
  EXPECT_EQ(error_of(releases("http://127.0.0.1:" + std::to_string(server.port()))),
            command_error("not_https", "only https URLs are allowed"));
  EXPECT_EQ(error_of(releases("data:text/plain,x")), command_error("invalid_url", "not a valid URL"));
  // All four texts are refused before a request reaches the server.
  EXPECT_EQ(server.requests().size(), 0u);

  struct Case {
    const char* what;
    Reply reply;
    Json error;
  };
  // Without a declared length: chunks of 16 KiB, and one byte more.
  std::vector<std::string> exact(4, std::string(16384, 'x'));
  // Four chunks of 16384 make 65536 bytes, the largest body accepted. The extra byte makes 65537,
  // which shows only by counting what arrives.
  std::vector<std::string> over = exact;
  over.push_back("x");
  Reply chunked_over = Reply::stream(over, 0ms, "application/json");
  Reply chunked_exact = Reply::stream(exact, 0ms, "application/json");
  Json too_large = command_error("too_large", "larger than 65536 bytes");
  Case cases[] = {
      {"declared 65,537 bytes", Reply::bytes(65537, "application/json"), too_large},
      {"65,537 bytes without a declared length", chunked_over, too_large},
      {"octet stream", Reply::bytes(10, "application/octet-stream"),
       command_error("bad_content_type", "unexpected content type")},
      {"not found", Reply::status_only(404), Json{{"code", "http"}, {"message", "HTTP 404"}, {"status", 404}}},
      {"redirect to another host", Reply::redirect("https://localhost:" + std::to_string(server.port()) + "/x"),
       command_error("redirect_refused", "redirect to another host refused")},
  };
  // Each round puts its reply on the same path, so the loop relies on a later registration taking
  // over from the earlier one.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.on("/downloads/plugins.json", c.reply);
    EXPECT_EQ(error_of(releases(server.origin())), c.error);
  }
  server.on("/downloads/plugins.json", chunked_exact);
  Json answer = releases(server.origin());
  // The body may be 64 KiB long, so only its start goes into the failure message.
  ASSERT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 200);
  EXPECT_EQ(answer["ok"].get<std::string>().size(), 65536u);
}

TEST_F(AddonsFetch, ReleaseListFollowsSameOriginRedirectsAndRepairsBadUtf8) {
  server.on("/downloads/plugins.json", Reply::redirect("/v2/plugins.json"));
  server.on("/v2/plugins.json", Reply::text("caf\xe9 list", "text/plain; charset=utf-8"));
  Json answer = releases(server.origin());
  // Byte E9 opens a three-byte UTF-8 sequence, but a space follows it. That single byte becomes
  // U+FFFD (EF BF BD) and the text around it is kept.
  EXPECT_EQ(answer["ok"], "caf\xef\xbf\xbd list");
}

TEST_F(AddonsFetch, SkillSourcesOnlyFromTheTwoHosts) {
  server.on("/skill.md", Reply::text("# skill"));
  // Each URL below misses in its own way: the local server, a subdomain, ports 8443 and 444,
  // github.com itself, and a user name in front of a host that is otherwise accepted.
  Json not_allowed = command_error("host_not_allowed", "host not allowed");
  for (const std::string& url :
       {server.url("/skill.md"), std::string("https://sub.raw.githubusercontent.com/o/r/main/SKILL.md"),
        std::string("https://raw.githubusercontent.com:8443/o/r/main/SKILL.md"),
        std::string("https://api.github.com:444/repos/o/r/contents/SKILL.md"), std::string("https://github.com/o/r"),
        std::string("https://user@raw.githubusercontent.com/o/r/main/SKILL.md")}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(error_of(host.call("fetch_skill_source", {{"url", url}})), not_allowed);
  }
  // The host is an accepted one here, so the scheme alone causes the refusal, with its own code.
  EXPECT_EQ(error_of(host.call("fetch_skill_source", {{"url", "http://raw.githubusercontent.com/o/r/main/SKILL.md"}})),
            command_error("not_https", "only https URLs are allowed"));
  EXPECT_EQ(error_of(host.call("fetch_skill_source", {{"url", "raw.githubusercontent.com/o/r"}})),
            command_error("invalid_url", "not a valid URL"));
  // A reply was ready at /skill.md, so the zero count shows that the host check comes before any
  // fetch.
  EXPECT_EQ(server.requests().size(), 0u);
}

}  // namespace
}  // namespace nuvra::test
