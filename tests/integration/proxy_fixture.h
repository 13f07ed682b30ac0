// A headless host that trusts the test CA and has declared one loopback
// HTTPS server as its API origin: the setting of the proxy tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/headless_host.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace nuvra::test {

class ProxyTest : public ::testing::Test {
 protected:
  ProxyTest() : host(HeadlessHost::Options{trust_test_ca_env()}) {}

  void SetUp() override {
    auto r = host.call("configure_api_origins", {{"origins", {server.origin()}}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
  }

  // The answer's "ok" value; fails the test on an error.
  Json ok(const Json& answer) {
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer.value("ok", Json());
  }
  Json error(const Json& answer) {
    EXPECT_TRUE(answer.contains("error")) << answer.dump();
    return answer.value("error", Json());
  }

  // Lines of standard error that name dropped headers.
  std::vector<std::string> dropped_lines() {
    std::vector<std::string> out;
    const std::string err = host.stderr_text();
    for (std::size_t at = 0; (at = err.find("[nuvra proxy]", at)) != std::string::npos; ++at) {
      out.push_back(err.substr(at, err.find('\n', at) - at));
    }
    return out;
  }

  HttpsServer server;
  HeadlessHost host;
};

}  // namespace nuvra::test
