/*
 * Checks the URL policy by tables of URLs and expected outcomes, with no network involved.
 * run_table sends each text through check_url_policy and compares the error code or, where one is
 * given, the normalised URL. Most tables share kMedia, whose origins and patterns are chosen so
 * that near misses in host, port and scheme can be told apart. The last two tests call the pattern
 * matcher and the API URL test directly, since their rules differ from those of a full policy
 * check.
 */
#include "gateway/download/url_policy.h"

#include <gtest/gtest.h>

namespace nuvra::gateway::download {
namespace {

struct Case {
  const char* text;
  const char* code;  // nullptr: admitted
  const char* href;  // the admitted URL, when checked
};

// An ASSERT that fails in here returns from this function alone: the rest of the table is skipped,
// and the calling test goes on.
void run_table(const UrlPolicy& policy, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    auto r = check_url_policy(policy, c.text);
    if (!c.code) {
      // The message is built only when the assertion fails, so error() is not read from a result
      // that holds a URL.
      ASSERT_TRUE(r) << c.text << " refused with " << r.error().code;
      if (c.href) {
        EXPECT_EQ(r->href(), c.href) << c.text;
      }
      // An admitted URL has no error to look at, so the checks below are for refusals.
      continue;
    }
    ASSERT_FALSE(r) << c.text << " admitted as " << r->href();
    EXPECT_EQ(r.error().code, c.code) << c.text;
    // A policy refusal happens without any HTTP answer, so it must carry no status.
    EXPECT_FALSE(r.error().status) << c.text;
  }
}

// Lists one host on two ports, an IPv6 origin with a port and an IPv4 one without. The second
// pattern is in mixed case, so the cdn.example.org rows below depend on its being lower-cased.
const UrlPolicy kMedia = new_url_policy(
    {"https://api.example.net", "https://api.example.net:8443", "https://[::1]:9443", "https://127.0.0.1"},
    {"*.example.com", "CDN.Example.ORG"});

TEST(UrlPolicy, TrimsAndParses) {
  // Besides ASCII blanks, the trim must take off U+00A0, U+3000, U+2028 and U+2009, written here
  // as UTF-8 bytes. White space inside the host is not trimmed and makes the URL invalid, as do a
  // missing scheme and the port 99999, which is above 65535.
  run_table(kMedia, {
                        {" \t https://a.example.com/x.png \r\n", nullptr, "https://a.example.com/x.png"},
                        {"\xC2\xA0https://a.example.com/\xE3\x80\x80", nullptr, "https://a.example.com/"},
                        {"\xE2\x80\xA8https://a.example.com/\xE2\x80\x89", nullptr, "https://a.example.com/"},
                        {"", "invalid_url", nullptr},
                        {"   ", "invalid_url", nullptr},
                        {"a.example.com/x.png", "invalid_url", nullptr},
                        {"//a.example.com/x.png", "invalid_url", nullptr},
                        {"https://a b.example.com/", "invalid_url", nullptr},
                        {"https://a.example.com:99999/", "invalid_url", nullptr},
                    });
  auto e = check_url_policy(kMedia, "nope");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "not a valid URL");
}

TEST(UrlPolicy, OnlyHttps) {
  run_table(kMedia, {
                        {"http://a.example.com/", "not_https", nullptr},
                        {"ftp://a.example.com/", "not_https", nullptr},
                        {"wss://a.example.com/", "not_https", nullptr},
                        {"file:///etc/passwd", "not_https", nullptr},
                        {"data:image/png;base64,AAAA", "not_https", nullptr},
                        {"http://user@a.example.com/", "not_https", nullptr},
                        {"HTTPS://A.EXAMPLE.COM/X", nullptr, "https://a.example.com/X"},
                        {"http://127.0.0.1/", "not_https", nullptr},
                    });
  auto e = check_url_policy(kMedia, "http://a.example.com/");
  EXPECT_EQ(e.error().message, "only https URLs are allowed");
}

TEST(UrlPolicy, CredentialsAreRefusedEvenOnAListedOrigin) {
  run_table(kMedia, {
                        {"https://user@api.example.net/", "host_not_allowed", nullptr},
                        {"https://:pw@api.example.net/", "host_not_allowed", nullptr},
                        {"https://user:pw@a.example.com/", "host_not_allowed", nullptr},
                        {"https://@api.example.net/", nullptr, "https://api.example.net/"},
                        {"https://:@api.example.net/", nullptr, "https://api.example.net/"},
                        // what curl would read as user "a.example.com\" at evil.example
                        {"https://a.example.com%5C@evil.example/", "host_not_allowed", nullptr},
                    });
  auto e = check_url_policy(kMedia, "https://user@api.example.net/");
  EXPECT_EQ(e.error().message, "host not allowed");
}

// Walks along the edges of "*.example.com": any depth of labels before the domain passes, while
// the bare domain, a missing dot, an empty label and a trailing dot do not.
TEST(UrlPolicy, WildcardAndExactPatterns) {
  run_table(kMedia, {
                        {"https://a.example.com/", nullptr, nullptr},
                        {"https://b.c.example.com/", nullptr, nullptr},
                        {"https://A.EXAMPLE.COM/", nullptr, "https://a.example.com/"},
                        {"https://example.com/", "host_not_allowed", nullptr},
                        {"https://aexample.com/", "host_not_allowed", nullptr},
                        {"https://.example.com/", "host_not_allowed", nullptr},
                        {"https://a.example.com./", "host_not_allowed", nullptr},
                        {"https://a.example.com.evil.example/", "host_not_allowed", nullptr},
                        {"https://cdn.example.org/v.mp4", nullptr, nullptr},
                        {"https://CDN.EXAMPLE.ORG/v.mp4", nullptr, "https://cdn.example.org/v.mp4"},
                        {"https://x.cdn.example.org/", "host_not_allowed", nullptr},
                        // the host as the standard reads it, not as a careless reader would
                        {"https://evil.example\\@a.example.com/", "host_not_allowed", nullptr},
                        {"https://a.example.com\\@evil.example/", nullptr, "https://a.example.com/@evil.example/"},
                        {"https://a.example.com#@evil.example/", nullptr, "https://a.example.com/#@evil.example/"},
                        {"https://evil.example?.a.example.com/", "host_not_allowed", nullptr},
                        {"https://a.example\xE3\x80\x82"
                         "com/",
                         nullptr, "https://a.example.com/"},
                        {"https://\xC3\xBC.example.com/", nullptr, "https://xn--tda.example.com/"},
                    });
}

// Patterns admit no port of their own, while origins admit just the port they name.
TEST(UrlPolicy, PortsAndAddresses) {
  run_table(kMedia, {
                        {"https://a.example.com:8443/", "host_not_allowed", nullptr},
                        {"https://a.example.com:443/", nullptr, "https://a.example.com/"},
                        {"https://a.example.com:0443/", nullptr, "https://a.example.com/"},
                        {"https://api.example.net:8443/x", nullptr, nullptr},
                        {"https://api.example.net:8444/x", "host_not_allowed", nullptr},
                        {"https://api.example.net:443/x?y#z", nullptr, "https://api.example.net/x?y#z"},
                        {"https://[::1]:9443/", nullptr, nullptr},
                        {"https://[0::1]:9443/", nullptr, "https://[::1]:9443/"},
                        {"https://[::1]/", "host_not_allowed", nullptr},
                        {"https://127.0.0.1/", nullptr, nullptr},
                        {"https://0x7f.1/", nullptr, "https://127.0.0.1/"},
                        {"https://2130706433/", nullptr, "https://127.0.0.1/"},
                        {"https://127.0.0.2/", "host_not_allowed", nullptr},
                    });
  // Addresses never pass through a pattern, even one that names them.
  auto by_pattern = new_url_policy({}, {"127.0.0.1", "*.0.1", "[::1]"});
  // "*.0.1" would match both IPv4 hosts as plain text; they are refused because check_url_policy
  // consults patterns for domain names alone.
  run_table(by_pattern, {
                            {"https://127.0.0.1/", "host_not_allowed", nullptr},
                            {"https://10.0.0.1/", "host_not_allowed", nullptr},
                            {"https://[::1]/", "host_not_allowed", nullptr},
                        });
}

// With both lists empty nothing can match. The http row still answers not_https, as the scheme is
// judged before the lists.
TEST(UrlPolicy, EmptyPolicyRefusesEverything) {
  run_table(new_url_policy({}, {}), {
                                        {"https://a.example.com/", "host_not_allowed", nullptr},
                                        {"https://127.0.0.1/", "host_not_allowed", nullptr},
                                        {"http://a.example.com/", "not_https", nullptr},
                                    });
}

// Allowing loopback lifts the https rule for loopback hosts and nothing else; the origin or a
// pattern must still match.
TEST(UrlPolicy, LoopbackHttpOnlyWhenAllowed) {
  auto p = new_url_policy({"http://127.0.0.1:8080", "http://[::1]:8080"}, {"localhost"}, true);
  run_table(p, {
                   {"http://127.0.0.1:8080/x", nullptr, nullptr},
                   {"http://[::1]:8080/x", nullptr, nullptr},
                   {"http://localhost/x", nullptr, nullptr},
                   {"http://127.0.0.1:9090/x", "host_not_allowed", nullptr},
                   {"http://localhost:8080/x", "host_not_allowed", nullptr},
                   {"http://127.0.0.2:8080/", "not_https", nullptr},
                   {"http://a.example.com/", "not_https", nullptr},
                   {"ws://127.0.0.1:8080/", "not_https", nullptr},
               });
  // The flag is read at every check, so turning it off refuses a URL that passed a moment ago,
  // although its origin is still listed.
  p.allow_loopback = false;
  run_table(p, {{"http://127.0.0.1:8080/x", "not_https", nullptr}});
}

// Calls the matcher with raw text, so odd hosts that the parser might reject or rewrite can be
// tried and its own case folding is seen.
TEST(UrlPolicy, HostPatternMatching) {
  struct M {
    const char* host;
    const char* pattern;
    bool match;
  };
  // A star is special only as the leading "*."; "*" and "*a.example.com" are exact patterns, so
  // "*" matches just the host "*". Between ".example.com" and "..example.com" the difference is
  // the one character needed before the dot.
  for (const M& m : std::initializer_list<M>{
           {"a.example.com", "*.example.com", true},
           {"b.c.example.com", "*.example.com", true},
           {"example.com", "*.example.com", false},
           {"aexample.com", "*.example.com", false},
           {".example.com", "*.example.com", false},
           {"..example.com", "*.example.com", true},  // one character, then the dot
           {"a.example.com", "*.EXAMPLE.com", true},
           {"A.Example.Com", "*.example.com", true},
           {"a.example.com", "a.example.com", true},
           {"a.example.com", "A.EXAMPLE.COM", true},
           {"b.a.example.com", "a.example.com", false},
           {"a.", "*.", false},
           {"anything", "*", false},
           {"*", "*", true},
           {"a.example.com", "*a.example.com", false},
           {"", "", true},
       }) {
    EXPECT_EQ(host_matches_pattern(m.host, m.pattern), m.match) << m.host << " ~ " << m.pattern;
  }
  // The first pattern does not match and the second does, so one match anywhere in the list is
  // enough. An empty list admits nothing.
  EXPECT_TRUE(match_host_pattern({"x.example", "*.example.com"}, "a.example.com"));
  EXPECT_FALSE(match_host_pattern({}, "a.example.com"));
  auto p = new_url_policy({"https://A.example"}, {"*.EXAMPLE.COM", "Cdn.Example"});
  // Origins keep their capitals while patterns lose theirs, since origins are compared exactly as
  // stored.
  EXPECT_EQ(p.allowed_origins, std::vector<std::string>{"https://A.example"});
  EXPECT_EQ(p.host_patterns, (std::vector<std::string>{"*.example.com", "cdn.example"}));
}

// Tries the API test through its text form, with and without the loopback allowance.
TEST(UrlPolicy, ApiUrls) {
  const std::vector<std::string> origins = {"https://api.example.net", "https://api.example.net:8443"};
  struct A {
    const char* text;
    bool loopback;
    bool allowed;
  };
  for (const A& a : std::initializer_list<A>{
           {"https://api.example.net/v1/x?y", false, true},
           {"https://API.EXAMPLE.NET:443/v1", false, true},
           {"https://api.example.net:8443/v1", false, true},
           {"https://api.example.net:8444/v1", false, false},
           {"http://api.example.net/v1", false, false},
           {"https://user@api.example.net/v1", false, false},
           {"https://:pw@api.example.net/v1", false, false},
           {"https://api.example.net\\@evil.example/", false, true},
           {"https://evil.example\\@api.example.net/", false, false},
           {"wss://api.example.net/", false, false},
           {"not a url", false, false},
           {"http://127.0.0.1:5000/v1", false, false},
           {"http://127.0.0.1:5000/v1", true, true},
           {"https://localhost:1/v1", true, true},
           {"http://[::1]:5000/v1", true, true},
           {"http://127.0.0.2:5000/v1", true, false},
           {"http://user@127.0.0.1:5000/v1", true, false},
           {"ws://127.0.0.1:5000/v1", true, false},
       }) {
    EXPECT_EQ(is_allowed_api_url(origins, a.loopback, a.text), a.allowed) << a.text << " loopback " << a.loopback;
  }
  // Without declared origins and without the allowance, no URL can pass.
  EXPECT_FALSE(is_allowed_api_url({}, false, "https://api.example.net/"));
}

}  // namespace
}  // namespace nuvra::gateway::download
