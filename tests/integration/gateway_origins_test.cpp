// configure_api_origins and configure_client_context through nuvra-headless.
#include <chrono>
#include <thread>

#include "integration/gateway_fixture.h"

namespace nuvra::test {
namespace {

using namespace std::chrono_literals;

// Checks what the two configure commands accept, keep and answer. Origins and media hosts can be
// set once per host, so the order of calls within a test matters: a later call is judged against
// what an earlier one stored. The fixture gives each test a new host and, unlike the fetch tests,
// leaves it unconfigured. Requests to /health/live on the loopback server reveal when an accepted
// configuration sends its pings, which happens apart from the answer.
class GatewayOrigins : public GatewayTest {};

TEST_F(GatewayOrigins, FirstCallStoresTheBareOriginAndPingsItOnce) {
  server.on("/health/live", Reply::json(R"({"ok":true})"));
  server.on("/a.bin", Reply::text("A", "application/octet-stream"));
  // The path must be cut off: what is stored is scheme, host and port, as the repeat with
  // server.origin() further down confirms.
  const Json args = {{"origins", {server.url("/some/path/")}}};
  EXPECT_TRUE(resolved_null(host->call("configure_api_origins", args)));
  // The ping is not tied to the answer, so it has to be awaited before the request is read.
  ASSERT_TRUE(server.wait_for_requests("/health/live", 1));
  auto ping = server.requests_to("/health/live").at(0);
  EXPECT_EQ(ping.method, "GET");
  EXPECT_FALSE(ping.header("user-agent"));  // the API client adds no headers of its own

  // The stored origin admits media from it.
  EXPECT_EQ(bytes_of(host->call("fetch_bytes", {{"url", server.url("/a.bin")}})), "A");

  // A reload repeats the call: accepted, nothing changes, no second ping.
  EXPECT_TRUE(resolved_null(host->call("configure_api_origins", args)));
  // The bare origin equals the stored form of the URL with a path, so this counts as the same
  // list.
  EXPECT_TRUE(resolved_null(host->call("configure_api_origins", {{"origins", {server.origin()}}})));
  // A ping that must not come cannot be awaited; the pause gives a stray one time to arrive before
  // the count.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.count("/health/live"), 1u);
}

TEST_F(GatewayOrigins, OtherListsAfterTheFirstAreRefused) {
  // Both names lead to the same server but are different origins, since the host text differs.
  const std::string a = server.origin(), b = "https://localhost:" + std::to_string(server.port());
  ASSERT_TRUE(resolved_null(host->call("configure_api_origins", {{"origins", {a, b}}})));
  // The same two entries in another order count as another list.
  EXPECT_EQ(error_of(host->call("configure_api_origins", {{"origins", {b, a}}})), "API origins are already configured");
  EXPECT_EQ(error_of(host->call("configure_api_origins", {{"origins", Json::array()}})),
            "API origins are already configured");
}

TEST_F(GatewayOrigins, EntryFailuresQuoteTheEntry) {
  struct Case {
    std::string entry, error;
  };
  // An entry that does not parse is quoted as given. One that parses is quoted as its origin: the
  // http row loses its /x, a file URL has the opaque origin "null", and the user@ row is refused
  // although the quoted origin no longer shows the user.
  const Case cases[] = {
      {"127.0.0.1/x", "invalid origin: 127.0.0.1/x"},
      {"http://127.0.0.1:9/x", "origin not allowed: http://127.0.0.1:9"},
      {"file:///etc/hosts", "origin not allowed: null"},
      {"https://user@127.0.0.1:9/", "origin not allowed: https://127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(host->call("configure_api_origins", {{"origins", {c.entry}}})), c.error);
  }
  // None of them stored anything: a first valid call still succeeds.
  EXPECT_TRUE(resolved_null(declare_server()));
}

TEST_F(GatewayOrigins, ArgumentTypesAreCheckedByTheBridge) {
  auto missing = error_of(host->call("configure_api_origins", Json::object()));
  ASSERT_TRUE(missing.is_string());
  // Only the argument's name is looked for, so the bridge's wording may change without breaking
  // the test.
  EXPECT_NE(missing.get<std::string>().find("origins"), std::string::npos) << missing;
  auto wrong = error_of(host->call("configure_api_origins", {{"origins", {server.origin()}}, {"mediaHosts", 5}}));
  ASSERT_TRUE(wrong.is_string());
  EXPECT_NE(wrong.get<std::string>().find("mediaHosts"), std::string::npos) << wrong;
  EXPECT_TRUE(resolved_null(declare_server()));  // the refused calls changed nothing
}

TEST_F(GatewayOrigins, BadMediaHostKeepsTheOriginsAndPingsOnlyOnceFixed) {
  server.on("/health/live", Reply::status_only(204));
  // The origins are stored before the media hosts are checked, so this call fails and still leaves
  // them set. The ping waits until both parts have passed.
  EXPECT_EQ(error_of(declare_server(Json::array({"cdn.example.com", "Bad.Example"}))),
            "media host not allowed: Bad.Example");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.count("/health/live"), 0u);
  // The origins stayed: another list is refused, the same one passes and pings.
  EXPECT_EQ(error_of(host->call("configure_api_origins", {{"origins", {"https://localhost:1"}}})),
            "API origins are already configured");
  // The valid cdn.example.com in the failed call was not kept on its own; the media hosts are set
  // for the first time here.
  EXPECT_TRUE(resolved_null(declare_server(Json::array({"cdn.example.com"}))));
  EXPECT_TRUE(server.wait_for_requests("/health/live", 1));
  // Media hosts are set once too; a missing list counts as empty.
  EXPECT_EQ(error_of(declare_server()), "media hosts are already configured");
}

TEST_F(GatewayOrigins, SilentOriginNeverDelaysTheAnswerAndItsPingEnds) {
  SilentServer silent;
  server.on("/health/live", Reply::status_only(204));
  auto start = std::chrono::steady_clock::now();
  // The silent origin comes first, so the ping to the working server has to wait behind it.
  EXPECT_TRUE(resolved_null(host->call("configure_api_origins", {{"origins", {silent.origin(), server.origin()}}})));
  // The bound is below the ping's 4-second time-out, so an answer that waited for the silent
  // origin would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(server.count("/health/live"), 0u);  // the pings go one after another
  // The silent origin's ping gives up after its 4-second time-out; then the next one is sent.
  EXPECT_TRUE(server.wait_for_requests("/health/live", 1, 15s));
  // Shows that the silent origin was really tried and not skipped.
  EXPECT_GE(silent.connections(), 1u);
}

TEST_F(GatewayOrigins, ClientContext) {
  // Every field is optional, so an empty object is accepted.
  EXPECT_TRUE(resolved_null(host->call("configure_client_context", Json::object())));
  // Capabilities may be unsorted and hold duplicates, and a version may carry pre-release and
  // build parts.
  EXPECT_TRUE(resolved_null(host->call("configure_client_context", {{"surface", "desktop"},
                                                                    {"platform", "linux"},
                                                                    {"version", "1.2.3-beta+5"},
                                                                    {"capabilities", {"b", "a", "b"}},
                                                                    {"ui", "a=1;b=2"}})));
  // Null is accepted like a missing field, and a repeated call with other values is not refused,
  // unlike the origins.
  EXPECT_TRUE(resolved_null(host->call("configure_client_context", {{"surface", nullptr}, {"ui", nullptr}})));
  // The capital letter makes the surface invalid, as "desktop" passed above. One error comes back,
  // and it names the surface even though capabilities were sent too.
  EXPECT_EQ(error_of(host->call("configure_client_context", {{"surface", "Desktop"}, {"capabilities", {"Video"}}})),
            (Json{{"code", "invalid_argument"}, {"message", "invalid surface"}}));
  // An empty string is a value and gets validated; it is not treated like null.
  EXPECT_EQ(error_of(host->call("configure_client_context", {{"version", ""}})),
            (Json{{"code", "invalid_argument"}, {"message", "invalid version"}}));
  // A wrong type fails in the bridge and gives a plain string, whereas a value of the right type
  // that fails validation gives an object with code and message.
  auto wrong_type = error_of(host->call("configure_client_context", {{"surface", 1}}));
  ASSERT_TRUE(wrong_type.is_string()) << wrong_type;
  EXPECT_NE(wrong_type.get<std::string>().find("surface"), std::string::npos);
}

}  // namespace
}  // namespace nuvra::test
