// A headless host that trusts the test CA, beside a loopback HTTPS server,
// for the gateway's integration tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "runtime/base64.h"
#include "support/headless_host.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace nuvra::test {

inline std::unique_ptr<HeadlessHost> trusting_host(std::map<std::string, std::string> env = {}) {
  HeadlessHost::Options opts;
  opts.env = trust_test_ca_env();
  for (auto& [k, v] : env) opts.env[k] = v;
  return std::make_unique<HeadlessHost>(std::move(opts));
}

// {"ok": null}, without the call id.
inline bool resolved_null(const Json& answer) { return answer.contains("ok") && answer["ok"].is_null(); }

// The error value of an answer (null when it did not fail).
inline Json error_of(const Json& answer) { return answer.value("error", Json()); }

// The raw bytes of a {"bytes": base64} answer.
inline std::string bytes_of(const Json& answer) {
  if (!answer.contains("bytes")) return "(no bytes: " + answer.dump() + ")";
  auto b = rt::base64_decode(answer["bytes"].get<std::string>());
  return b ? std::string(b->begin(), b->end()) : std::string("(bad base64)");
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override { host = trusting_host(); }

  // Declares the test server as the one API origin: its port makes it an
  // origin that only the exact origin list admits.
  Json declare_server(const Json& media_hosts = nullptr) {
    Json args = {{"origins", {server.origin()}}};
    if (!media_hosts.is_null()) args["mediaHosts"] = media_hosts;
    return host->call("configure_api_origins", args);
  }

  HttpsServer server;
  std::unique_ptr<HeadlessHost> host;
};

}  // namespace nuvra::test
