// Credentials leave nothing behind in the host's memory once the calls that
// carried them have ended: bearers of a request, of an event stream and of an
// upload (its starting token and the ones the page hands over), an API key
// stored and read back, and a sign-in record's refresh token written and read.
// The test reads the child's memory through /proc and looks for every
// credential, in overlapping pieces so that a freed copy whose first bytes the
// allocator took over is still found.
#include <gtest/gtest.h>

#include <algorithm>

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

  // The scan sees the host's memory: its own home folder is in its environment.
  auto control = find_in_process_memory(host.pid(), {host.home().string()});
  if (!control) GTEST_SKIP() << "this machine does not let a parent read its child's memory (Yama ptrace_scope)";
  EXPECT_FALSE(control->empty());

  for (const Credential* c :
       {&request_bearer, &stream_bearer, &request_key, &upload_start, &upload_fresh, &stored_key, &refresh_token}) {
    auto hits = find_in_process_memory(host.pid(), secret_pieces(c->text));
    ASSERT_TRUE(hits);
    std::string where;
    for (std::size_t i = 0; i < hits->size() && i < 6; ++i) {
      where += "\n  " + (*hits)[i].mapping + "\n    " + (*hits)[i].context;
    }
    EXPECT_TRUE(hits->empty()) << c->what << " is still in memory " << hits->size() << " time(s):" << where;
  }
}

}  // namespace
}  // namespace nuvra::test
