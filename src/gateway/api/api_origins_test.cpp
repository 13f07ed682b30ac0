/*
 * Checks how origins and media hosts are validated, stored once and turned into health URLs and a
 * media policy. The tests work on local ApiOrigins states, so one declaration cannot affect
 * another test, and they call no ping function, so no request is sent. Failures are compared as
 * whole sentences, which makes the wording part of what is fixed here.
 */
#include "gateway/api/api_origins.h"

#include <gtest/gtest.h>

#include "framework/compiled.h"

namespace nuvra::gateway::api {
namespace {

using Texts = std::vector<std::string>;

// Gives "" on success, so a single comparison covers both outcomes; no failure sentence is empty.
std::string failure(ApiOrigins& s, const Texts& origins, const Texts& hosts = {}) {
  auto r = declare_api_origins(s, origins, hosts);
  return r ? "" : r.error();
}

// Dereferences without a check, so it must not be used on a state whose lock is poisoned.
ApiOriginsRecord record(ApiOrigins& s) { return *snapshot_api_origins(s); }

TEST(ApiOrigins, StoresBareOriginsAndTheirHealthUrls) {
  ApiOrigins s;
  // Three entries give two origins: path, query, fragment, letter case and the default port 443
  // all disappear, which makes the first two equal, while port 8443 stays.
  auto urls = declare_api_origins(
      s, {"https://api.example.com/v1/", "https://API.example.com:443/x?y#z", "https://api.example.com:8443"}, {});
  ASSERT_TRUE(urls);
  EXPECT_EQ(record(s).origins, (Texts{"https://api.example.com", "https://api.example.com:8443"}));
  EXPECT_EQ(*urls, (Texts{"https://api.example.com/health/live", "https://api.example.com:8443/health/live"}));
  EXPECT_TRUE(record(s).origins_configured);
  // An empty host list was passed, and that counts as configured.
  EXPECT_TRUE(record(s).media_hosts_configured);
}

TEST(ApiOrigins, OriginEntryFailures) {
  struct Case {
    std::string entry, message;
  };
  // The "not allowed" sentences show the reduced origin, not the entry: a file URL has none and
  // prints "null", and user names and passwords are left out.
  const Case cases[] = {
      {"api.example.com", "invalid origin: api.example.com"},
      {"", "invalid origin: "},
      {"http://api.example.com/x", "origin not allowed: http://api.example.com"},
      {"file:///tmp/x", "origin not allowed: null"},
      {"https://me@api.example.com/", "origin not allowed: https://api.example.com"},
      {"https://:pw@api.example.com/", "origin not allowed: https://api.example.com"},
  };
  for (const auto& c : cases) {
    ApiOrigins s;
    // The valid entry comes first, so this also shows that nothing is stored until the entire list
    // has been checked.
    EXPECT_EQ(failure(s, {"https://ok.example.com", c.entry}), c.message);
    EXPECT_FALSE(record(s).origins_configured) << "a failed entry stores nothing";
  }
}

TEST(ApiOrigins, OriginsAreSetOnce) {
  ApiOrigins s;
  ASSERT_EQ(failure(s, {"https://a.example.com", "https://b.example.com"}), "");
  EXPECT_EQ(failure(s, {"https://a.example.com/other", "https://b.example.com"}), "");  // a reload
  // The same two origins in another order count as a different list.
  EXPECT_EQ(failure(s, {"https://b.example.com", "https://a.example.com"}), "API origins are already configured");
  EXPECT_EQ(failure(s, {"https://a.example.com"}), "API origins are already configured");

  ApiOrigins empty;
  ASSERT_EQ(failure(empty, {}), "");
  EXPECT_EQ(failure(empty, {"https://a.example.com"}), "API origins are already configured");
}

TEST(ApiOrigins, MediaHostRules) {
  const std::string long_label(63, 'a');
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253, the longest host accepted. With one more "b" the last
  // label has 62 characters and is still valid, so only the total length can refuse it.
  const std::string host253 = long_label + "." + long_label + "." + long_label + "." + std::string(61, 'b');
  ASSERT_EQ(host253.size(), 253u);
  struct Case {
    std::string host;
    bool ok;
  };
  // clang-format off
  const Case cases[] = {
      {"cdn.example.com", true},  {"1a.2", true},           {host253, true},
      {"a-b.example", true},      {"Cdn.example.com", false}, {"localhost", false},
      {"a..example", false},      {"example.com.", false},    {".example.com", false},
      {std::string(64, 'a') + ".com", false},                 {"-a.example", false},
      {"a-.example", false},      {host253 + "b", false},     {"*.example.com", false},
      {"1.2.3.4", false},         {"a_b.example", false},     {"", false},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_media_host(c.host), c.ok) << c.host;
    ApiOrigins s;
    // The origin list is empty, so only the host can make the declaration fail.
    EXPECT_EQ(failure(s, {}, {c.host}), c.ok ? "" : "media host not allowed: " + c.host) << c.host;
  }
}

TEST(ApiOrigins, BadMediaHostKeepsNewOriginsAndTheFixedCallSucceeds) {
  ApiOrigins s;
  EXPECT_EQ(failure(s, {"https://a.example.com"}, {"BAD"}), "media host not allowed: BAD");
  EXPECT_EQ(record(s).origins, Texts{"https://a.example.com"});
  EXPECT_FALSE(record(s).media_hosts_configured);
  // The origins equal those kept from the failed call, so they pass the set-once test; the
  // repeated host is stored once.
  auto urls = declare_api_origins(s, {"https://a.example.com"}, {"cdn.example.com", "cdn.example.com"});
  ASSERT_TRUE(urls);
  EXPECT_EQ(record(s).media_hosts, Texts{"cdn.example.com"});
  // One origin gives one health URL; media hosts add none.
  EXPECT_EQ(urls->size(), 1u);
}

TEST(ApiOrigins, MediaHostsAreSetOnce) {
  ApiOrigins s;
  ASSERT_EQ(failure(s, {}, {"cdn.example.com"}), "");
  EXPECT_EQ(failure(s, {}, {"cdn.example.com"}), "");
  EXPECT_EQ(failure(s, {}, {}), "media hosts are already configured");  // a missing list is the empty list

  ApiOrigins none;
  ASSERT_EQ(failure(none, {}, {}), "");
  EXPECT_EQ(failure(none, {}, {}), "");
}

TEST(ApiOrigins, MediaPolicyIsBuiltInPatternsThenDeclaredHosts) {
  ApiOrigins s;
  auto plain = effective_media_hosts(s);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->allowed_origins.empty());
  EXPECT_EQ(plain->host_patterns, fw::compiled_config().builtin_media_host_patterns);
  // Tied to the compiled configuration: a built-in pattern added or removed there must be
  // reflected here.
  ASSERT_EQ(plain->host_patterns.size(), 2u);
  // Built-in patterns may start with a wildcard, a form that is_valid_media_host refuses in a
  // declared host.
  EXPECT_EQ(plain->host_patterns[0].substr(0, 2), "*.");

  ASSERT_TRUE(declare_api_origins(s, {"https://api.example.com"}, {"cdn.example.com"}));
  auto p = effective_media_hosts(s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->allowed_origins, Texts{"https://api.example.com"});
  Texts expected = fw::compiled_config().builtin_media_host_patterns;
  expected.push_back("cdn.example.com");
  EXPECT_EQ(p->host_patterns, expected);
}

TEST(ApiOrigins, MarkedLockAnswersBusy) {
  ApiOrigins s;
  // After poison() the lock gives no access, and all three functions must answer with a sentence.
  s.record.poison();
  EXPECT_EQ(failure(s, {"https://a.example.com"}), "API origins are busy");
  EXPECT_EQ(snapshot_api_origins(s).error(), "API origins are busy");
  EXPECT_EQ(effective_media_hosts(s).error(), "API origins are busy");
}

TEST(ApiOrigins, HealthUrl) {
  EXPECT_EQ(health_url("https://a.example.com"), "https://a.example.com/health/live");
  // All trailing slashes go, not just one, so the path never starts with a doubled slash.
  EXPECT_EQ(health_url("https://a.example.com//"), "https://a.example.com/health/live");
}

}  // namespace
}  // namespace nuvra::gateway::api
