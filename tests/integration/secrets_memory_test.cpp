// Credentials leave nothing behind in the host's memory once the calls that
// carried them have ended: bearers of a request, of an event stream and of an
// upload (its starting token and the ones the page hands over), an API key
// stored and read back, a sign-in record's refresh token written and read,
// and tokens that came back in answers of every size and in a stream's event.
// The test reads the child's memory through /proc and looks for every
// credential, in overlapping pieces so that a freed copy whose first bytes the
// allocator took over is still found.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/headless_host.h"
#include "support/https_server.h"
#include "support/keyring.h"
#include "support/process_memory.h"
#include "support/test_ca.h"
#include "support/wait.h"
#include "upload_fixture.h"

namespace nuvra::test {
namespace {

struct Credential {
  const char* what;
  std::string text = random_secret();
};

// Fails the test for each credential still somewhere in the host's memory
// 2 s after its call answered (the host frees what carried an answer just
// after writing it); false when the memory cannot be read here.
bool expect_gone(HeadlessHost& host, const std::vector<const Credential*>& credentials) {
  // The scan sees the host's memory: its own home folder is in its environment.
  auto control = find_in_process_memory(host.pid(), {host.home().string()});
  if (!control) return false;
  EXPECT_FALSE(control->empty());
  std::vector<std::string> pieces;
  for (const Credential* c : credentials) {
    for (auto& p : secret_pieces(c->text)) pieces.push_back(std::move(p));
  }
  std::optional<std::vector<MemoryHit>> hits;
  eventually(
      [&] {
        hits = find_in_process_memory(host.pid(), pieces);
        return hits && hits->empty();
      },
      2s);
  EXPECT_TRUE(hits);
  if (!hits) return true;
  for (const Credential* c : credentials) {
    std::size_t n = 0;
    std::string where;
    for (const MemoryHit& h : *hits) {
      if (c->text.find(h.needle) == std::string::npos) continue;
      if (n++ < 6) where += "\n  " + h.mapping + "\n    " + h.context;
    }
    EXPECT_EQ(n, 0u) << c->what << " is still in memory " << n << " time(s):" << where;
  }
  return true;
}

constexpr const char* kNoScan = "this machine does not let a parent read its child's memory (Yama ptrace_scope)";

TEST(SecretsInMemory, NoCredentialOutlivesTheCallsThatCarriedIt) {
  PrivateKeyring keyring;
  HttpsServer api;
  StreamingServer storage;
  TempDir files{"nuvra-secrets"};
  HeadlessHost::Options o;
  o.env = trust_test_ca_env();
  for (auto& [k, v] : keyring.host_env()) o.env[k] = v;
  HeadlessHost host(o);
  ASSERT_TRUE(host.call("configure_api_origins", {{"origins", {api.origin(), storage.origin()}}}).contains("ok"));

  Credential request_bearer{"api_request bearer"}, stream_bearer{"api_event_stream bearer"},
      request_key{"api_request apiKey"}, upload_start{"upload's starting bearer"},
      upload_fresh{"upload_provide_bearer bearer"}, stored_key{"store_api_key value"},
      refresh_token{"sign-in record's refresh token"};

  api.on("/v1/me", Reply::json(R"({"name":"me"})"));
  ASSERT_TRUE(host.call("api_request", {{"method", "GET"}, {"url", api.url("/v1/me")}, {"bearer", request_bearer.text}})
                  .contains("ok"));
  ASSERT_TRUE(
      host.call("api_request",
                {{"method", "POST"}, {"url", api.url("/v1/me")}, {"apiKey", request_key.text}, {"body", {{"a", 1}}}})
          .contains("ok"));
  api.on("/v1/events", Reply::stream({"data: 1\n\n", "data: 2\n\n"}, 0ms));
  ASSERT_TRUE(
      host.call("api_event_stream", {{"url", api.url("/v1/events")}, {"bearer", stream_bearer.text}, {"onEvent", 1}})
          .contains("ok"));

  // An upload whose presign goes with a bearer the page hands over.
  api.on("/v1/assets/uploads/presign",
         Reply::json(Json{{"uploadUrl", storage.url("/bucket/o?sig=1")}, {"assetUrl", "assets/o"}}.dump()));
  api.on("/v1/assets/uploads/record", Reply::json(R"({"url":"https://cdn.example/o"})"));
  const auto file = files / "a.png";
  write_file(file, HttpsServer::pattern_bytes(0, 1000));
  host.send({{"desktop", "drop"}, {"paths", {file.string()}}});
  const int upload = host.start_call("upload_path_stream", {{"apiBase", api.origin()},
                                                            {"bearer", upload_start.text},
                                                            {"path", file.string()},
                                                            {"uploadId", "u1"},
                                                            {"onEvent", 1}});
  auto asked = [&](std::size_t n) {
    return eventually([&] {
      auto m = host.messages(upload);
      return std::size_t(std::count(m.begin(), m.end(), Json{{"event", "needBearer"}})) >= n;
    });
  };
  ASSERT_TRUE(asked(1));
  EXPECT_EQ(host.call("upload_provide_bearer", {{"uploadId", "u1"}, {"bearer", upload_fresh.text}})["ok"], true);
  ASSERT_TRUE(asked(2));
  EXPECT_EQ(host.call("upload_provide_bearer", {{"uploadId", "u1"}, {"bearer", ""}})["ok"], true);
  ASSERT_TRUE(host.wait_answer(upload).contains("ok"));

  EXPECT_EQ(host.call("store_api_key", {{"namespace", api.origin()}, {"value", stored_key.text}})["ok"], nullptr);
  EXPECT_EQ(host.call("read_api_key", {{"namespace", api.origin()}})["ok"], stored_key.text);
  const Json record = {{"refreshToken", refresh_token.text}, {"expiresAt", 1767225600}, {"accountId", "0f8e"}};
  EXPECT_EQ(host.call("session_refresh_write", {{"origin", api.origin()}, {"record", record}})["ok"], nullptr);
  EXPECT_EQ(host.call("session_refresh_read", {{"origin", api.origin()}})["ok"], record);

  // Each credential went where it was meant to.
  EXPECT_EQ(api.requests_to("/v1/me").at(0).header("authorization"), "Bearer " + request_bearer.text);
  EXPECT_EQ(api.requests_to("/v1/me").at(1).header("authorization"), "Bearer " + request_key.text);
  EXPECT_EQ(api.requests_to("/v1/events").at(0).header("authorization"), "Bearer " + stream_bearer.text);
  EXPECT_EQ(api.requests_to("/v1/assets/uploads/presign").at(0).header("authorization"), "Bearer " + upload_fresh.text);
  EXPECT_EQ(api.requests_to("/v1/assets/uploads/record").at(0).header("authorization"), "Bearer " + upload_start.text);

  if (!expect_gone(host, {&request_bearer, &stream_bearer, &request_key, &upload_start, &upload_fresh, &stored_key,
                          &refresh_token})) {
    GTEST_SKIP() << kNoScan;
  }
}

// A token in an answer's body passes through TLS buffers, the HTTP client's
// pieces, the body, the answer's text and the output lines: small answers
// stay in the heap's arenas, large ones are mapped, and a stream's event
// goes out as a channel message.
TEST(SecretsInMemory, NoTokenOutlivesTheAnswerThatBroughtIt) {
  HttpsServer api;
  HeadlessHost::Options o;
  o.env = trust_test_ca_env();
  HeadlessHost host(o);
  ASSERT_TRUE(host.call("configure_api_origins", {{"origins", {api.origin()}}}).contains("ok"));

  struct Answer {
    Credential token;
    std::size_t padding;
  } answers[] = {{{"token in a small answer"}, 0},
                 {{"token in a 200 KiB answer"}, 200 * 1024},
                 {{"token in a 4 MiB answer"}, 4 * 1024 * 1024}};
  for (const Answer& a : answers) {
    // The token at both ends: the first and the last bytes of the body.
    const std::string body = R"({"token":")" + a.token.text + R"(","pad":")" + std::string(a.padding, 'p') +
                             R"(","again":")" + a.token.text + "\"}";
    api.on("/v1/session", Reply::json(body));
    const Json answer = host.call("api_request", {{"method", "GET"}, {"url", api.url("/v1/session")}});
    ASSERT_EQ(answer["ok"]["status"], 200) << a.token.what;
    ASSERT_EQ(answer["ok"]["body"].get<std::string>().size(), body.size());
  }
  Credential streamed{"token in an event-stream message"};
  api.on("/v1/events", Reply::stream({"data: {\"token\":\"" + streamed.text + "\"}\n\n"}, 0ms));
  const int stream = host.start_call("api_event_stream", {{"url", api.url("/v1/events")}, {"onEvent", 1}});
  ASSERT_TRUE(host.wait_answer(stream).contains("ok"));
  const auto events = host.messages(stream);
  ASSERT_TRUE(std::any_of(events.begin(), events.end(),
                          [&](const Json& m) { return m.dump().find(streamed.text) != std::string::npos; }));

  if (!expect_gone(host, {&answers[0].token, &answers[1].token, &answers[2].token, &streamed})) GTEST_SKIP() << kNoScan;
}

}  // namespace
}  // namespace nuvra::test
