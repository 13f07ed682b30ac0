/*
 * Checks which URLs the skill policy admits, how an origin is cut out of longer text, and where
 * the skill size limit falls. The first two work on strings alone; the last runs real fetches
 * against a loopback HTTPS server, blocking on each task until it finishes.
 */
#include "gateway/addons/addons_fetch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "runtime/completion.h"
#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/test_ca.h"

namespace nuvra::gateway::addons {
namespace {

using test::HttpsServer;
using test::Reply;

TEST(SkillSourcePolicy, AdmitsExactlyTheTwoHosts) {
  auto policy = skill_source_policy();
  EXPECT_TRUE(policy.allowed_origins.empty());
  EXPECT_TRUE(check_url_policy(policy, "https://api.github.com/repos/o/r/contents/SKILL.md"));
  // Still a match: host names compare without regard to case, and 443 is the default port of
  // https.
  EXPECT_TRUE(check_url_policy(policy, "https://RAW.githubusercontent.com:443/o/r/main/SKILL.md"));
  // In turn: the parent domain, a subdomain, a sibling host, and an admitted host on another port.
  for (const char* refused : {"https://githubusercontent.com/x", "https://a.api.github.com/x", "https://github.com/x",
                              "https://api.github.com:8443/x"}) {
    auto r = check_url_policy(policy, refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().code, "host_not_allowed") << refused;
  }
}

TEST(ReleaseListOrigin, DropsPathQueryAndFragment) {
  EXPECT_EQ(release_list_origin(" https://Downloads.Example:8443/a/b?c#d ").value(), "https://downloads.example:8443");
  // The default port is left out of an origin, while 8443 above is kept.
  EXPECT_EQ(release_list_origin("https://downloads.example:443/").value(), "https://downloads.example");
  EXPECT_EQ(release_list_origin("nope").error().to_json(),
            (fw::Json{{"code", "invalid_url"}, {"message", "not a valid URL"}}));
}

// The skill limit through the policy client, with a policy that admits the
// loopback server in place of the two hosts.
TEST(SkillSourceFetch, HoldsAtMost512KiB) {
  // Declared before the server, so it is destroyed after it and covers every fetch below.
  test::ScopedEnv ca_env(test::trust_test_ca_env());
  HttpsServer server;
  server.on("/exact.md", Reply::text(std::string(524288, 's'), "text/markdown"));
  // One byte past the limit of 512 * 1024 = 524288, while the body above fits it exactly.
  server.on("/over.md", Reply::text(std::string(524289, 's'), "text/markdown"));
  server.on("/binary", Reply::bytes(10, "image/png"));
  auto policy = download::new_url_policy({server.origin()}, {});
  auto exact = rt::block_on(fetch_skill_source(server.url("/exact.md"), policy));
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->size(), 524288u);
  EXPECT_EQ(rt::block_on(fetch_skill_source(server.url("/over.md"), policy)).error().message,
            "larger than 524288 bytes");
  EXPECT_EQ(rt::block_on(fetch_skill_source(server.url("/binary"), policy)).error().code, "bad_content_type");
}

}  // namespace
}  // namespace nuvra::gateway::addons
