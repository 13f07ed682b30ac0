/*
 * Checks the updater's rules without a network: version order and refusal, URL templates and
 * release records. Good and bad inputs stand in tables, and failures print the entry concerned.
 */
#include "framework/updater.h"

#include <gtest/gtest.h>

namespace nuvra::fw {
namespace {

TEST(Updater, VersionsOrderBySemanticPrecedence) {
  // Neighbours differ by one rule at a time: "beta.2" before "beta.11" needs number order, not
  // text order, "rc.1" before "0.1.12" ranks a release above its pre-releases, and "v0.1.13" shows
  // that the prefix does not count. A new entry must go in at its rank.
  const char* ascending[] = {"0.1.9",       "0.1.12-alpha",  "0.1.12-alpha.1", "0.1.12-alpha.beta",
                             "0.1.12-beta", "0.1.12-beta.2", "0.1.12-beta.11", "0.1.12-rc.1",
                             "0.1.12",      "v0.1.13",       "0.2.0",          "1.0.0",
                             "10.0.0"};
  // Stops one short of the end, so the 13 versions give 12 neighbouring pairs.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_semver(ascending[i]), b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(compare_semver(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    // The swapped call catches a comparison that answers "less" both ways.
    EXPECT_GT(compare_semver(*b, *a), 0);
  }
  EXPECT_EQ(compare_semver(*parse_semver("1.2.3+build.5"), *parse_semver("1.2.3")), 0) << "build metadata is ignored";
  // "1.2.3-" and "a..b" hold an empty identifier, "01.2.3" and "-01" a leading zero, and "v" and
  // "-1.2.3" leave nothing before the pre-release part.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "v", "-1.2.3"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

TEST(Updater, UrlTemplatesAreFilled) {
  EXPECT_EQ(fill_update_url("https://api.nuvra.app/v2/client-releases/desktop/{{target}}/{{arch}}/{{current_version}}",
                            "linux", "x86_64", "0.1.12"),
            "https://api.nuvra.app/v2/client-releases/desktop/linux/x86_64/0.1.12");
  // A placeholder used twice must be filled both times.
  EXPECT_EQ(fill_update_url("https://x/{{arch}}-{{arch}}", "linux", "aarch64", "1"), "https://x/aarch64-aarch64");
}

TEST(Updater, ReleaseRecordsAreChecked) {
  auto rec = parse_release_record(Json::parse(R"({"version":"v0.2.0","notes":"n","pub_date":"2026-01-31T12:00:00Z",
    "platforms":{"linux-x86_64":{"url":"https://dl.nuvra.app/a","signature":"sig"},
                 "darwin-aarch64":{"url":"https://dl.nuvra.app/b","signature":"s2"}}})"),
                                  "linux-x86_64");
  ASSERT_TRUE(rec) << rec.error();
  // The feed says "v0.2.0"; the record drops the "v".
  EXPECT_EQ(rec->version, "0.2.0");
  EXPECT_EQ(rec->url, "https://dl.nuvra.app/a");
  EXPECT_EQ(rec->signature, "sig");
  EXPECT_EQ(rec->pub_date, "2026-01-31T12:00:00Z");
  // Without "platforms" the record's own "url" and "signature" are used, and a missing date is no
  // error.
  auto flat =
      parse_release_record(Json::parse(R"({"version":"0.2.0","url":"https://d/x","signature":"s"})"), "linux-x86_64");
  ASSERT_TRUE(flat);
  EXPECT_FALSE(flat->pub_date);

  // Each entry breaks one rule; why is the end of the message, after the prefix that all record
  // errors share.
  struct Case {
    const char* json;
    const char* why;
  } bad[] = {
      {R"([])", "is not a JSON object"},
      {R"({"url":"https://d/x","signature":"s"})", "has no valid \"version\""},
      {R"({"version":"two","url":"https://d/x","signature":"s"})", "has no valid \"version\""},
      {R"({"version":"0.2.0","url":"http://d/x","signature":"s"})", "names a download that is not https"},
      {R"({"version":"0.2.0","url":"https://d/x"})", "has no \"url\" and \"signature\" for linux-x86_64"},
      {R"({"version":"0.2.0","platforms":{"darwin-aarch64":{"url":"https://d","signature":"s"}}})",
       "has no entry for linux-x86_64"},
      {R"({"version":"0.2.0","pub_date":"yesterday","url":"https://d/x","signature":"s"})",
       "has an invalid \"pub_date\""},
      {R"({"version":"0.2.0","notes":5,"url":"https://d/x","signature":"s"})", "has \"notes\" that are not text"},
      {R"({"version":"0.2.0","url":"https://d/x","signature":""})", "has an empty \"signature\""},
  };
  for (const auto& c : bad) {
    auto r = parse_release_record(Json::parse(c.json), "linux-x86_64");
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), std::string("the update feed's release record ") + c.why) << c.json;
  }
}

}  // namespace
}  // namespace nuvra::fw
