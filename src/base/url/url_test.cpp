// The parts of a parsed URL, and the promise that libcurl reads our href as
// the same host and port that we parsed.
#include "base/url/url.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/build_paths.h"

namespace nuvra::url {
namespace {

struct Parts {
  const char* input;
  HostKind kind;
  const char* host;
  std::optional<std::uint16_t> port;
  const char* username;
  const char* password;
  const char* path_and_query;
};

// Inputs where a careless reader sees another host than the standard does.
const Parts kParts[] = {
    {"https://a.example\\@b.example/", HostKind::Domain, "a.example", {}, "", "", "/@b.example/"},
    {"https://a.example\\\\@b.example/x", HostKind::Domain, "a.example", {}, "", "", "//@b.example/x"},
    {"https://a.example%5C@b.example/", HostKind::Domain, "b.example", {}, "a.example%5C", "", "/"},
    {"https://a.example#@b.example/", HostKind::Domain, "a.example", {}, "", "", "/"},
    {"https://a.example?@b.example/", HostKind::Domain, "a.example", {}, "", "", "/?@b.example/"},
    {"https://a.example:443@b.example/", HostKind::Domain, "b.example", {}, "a.example", "443", "/"},
    {"https://a@b@c.example/", HostKind::Domain, "c.example", {}, "a%40b", "", "/"},
    {"https://a.exa\tmple.com/", HostKind::Domain, "a.example.com", {}, "", "", "/"},
    {"https://b.example\xE3\x80\x82"
     "a.example/",
     HostKind::Domain,
     "b.example.a.example",
     {},
     "",
     "",
     "/"},
    {"https://B.EXAMPLE:443/P?Q", HostKind::Domain, "b.example", {}, "", "", "/P?Q"},
    {"https://b.example:08443/", HostKind::Domain, "b.example", 8443, "", "", "/"},
    {"https://0x7f.1/", HostKind::Ipv4, "127.0.0.1", {}, "", "", "/"},
    {"https://%31%32%37.1/", HostKind::Ipv4, "127.0.0.1", {}, "", "", "/"},
    {"https://2130706433/", HostKind::Ipv4, "127.0.0.1", {}, "", "", "/"},
    {"https://127.0.0.1.example/", HostKind::Domain, "127.0.0.1.example", {}, "", "", "/"},
    {"https://[0:0::1]:8443/", HostKind::Ipv6, "[::1]", 8443, "", "", "/"},
    {"https://[::ffff:127.0.0.1]/", HostKind::Ipv6, "[::ffff:7f00:1]", {}, "", "", "/"},
    {"https://\xC3\xBC.example/", HostKind::Domain, "xn--tda.example", {}, "", "", "/"},
    {"nuvra://auth/callback?code=1", HostKind::Opaque, "auth", {}, "", "", "/callback?code=1"},
    {"file:///tmp/x", HostKind::Empty, "", {}, "", "", "/tmp/x"},
    {"mailto:a@b.example", HostKind::None, "", {}, "", "", "a@b.example"},
};

TEST(Url, ComponentsOfAwkwardInputs) {
  for (const auto& c : kParts) {
    auto u = parse(c.input);
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->host_kind, c.kind) << c.input;
    EXPECT_EQ(u->host, c.host) << c.input;
    EXPECT_EQ(u->port, c.port) << c.input;
    EXPECT_EQ(u->username, c.username) << c.input;
    EXPECT_EQ(u->password, c.password) << c.input;
    EXPECT_EQ(u->path_and_query(), c.path_and_query) << c.input;
  }
}

TEST(Url, RefusesWhatItCannotRead) {
  for (const char* bad : {"", "   ", "example.com", "//example.com/", "https://", "https://a b/", "https://[::1/",
                          "https://1.2.3.4.5/", "https://256.1.1.1/", "https://x:65536/", "https://a%00b/",
                          "https://u@/", "\xFF://x", "https://\xC3(.example/", "https://a/\xED\xA0\x80"}) {
    auto u = parse(bad);
    ASSERT_FALSE(u) << bad << " gave " << u->href();
    EXPECT_EQ(u.error(), "not a valid URL");
  }
}

struct HrefCase {
  const char* input;
  const char* href;  // nullptr: refused
};

// What the current standard writes where older parsers (ours among them)
// wrote otherwise or refused, and what it still refuses.
const HrefCase kStandardHrefs[] = {
    // Hosts are percent-decoded before domain to ASCII, which maps symbols
    // and emoji too, and has no hyphen rules.
    {"https://%e2%98%83/", "https://xn--n3h/"},
    {"https://%E2%98%83.example/x", "https://xn--n3h.example/x"},
    {"https://\xE2\x98\x83.net/", "https://xn--n3h.net/"},
    {"https://\xF0\x9F\x92\xA9.la/", "https://xn--ls8h.la/"},
    {"https://ab--\xC3\xBC.example/", "https://xn--ab---3ra.example/"},
    {"https://-\xC3\xBC.example/", "https://xn----eha.example/"},
    {"https://\xC3\xBC-.example/", "https://xn----dha.example/"},
    {"https://a..\xC3\xBC/", "https://a..xn--tda/"},
    {"https://fa\xC3\x9F.example/", "https://xn--fa-hia.example/"},
    {"https://\xEF\xBC\xA1\xEF\xBC\xA2.example/", "https://ab.example/"},
    {"https://%C3%BC%2Eexample/", "https://xn--tda.example/"},
    {"https://%e2%98%83%zz/", nullptr},
    {"https://%ff/", nullptr},
    // "xn--" labels are decoded and checked, then kept (in lower case).
    {"https://xn--n3h.net/", "https://xn--n3h.net/"},
    {"https://XN--LS8H.la/", "https://xn--ls8h.la/"},
    {"https://xn--zca.example/", "https://xn--zca.example/"},
    {"https://a.xn--tda/", "https://a.xn--tda/"},
    {"https://xn--abc-.example/", nullptr},         // decodes to ASCII only
    {"https://xn--/", nullptr},                     // decodes to nothing
    {"https://xn--a.example/", nullptr},            // not Punycode
    {"https://xn--xn---epa.example/", nullptr},     // decodes to a label that begins with "xn--"
    {"https://xn--tda\xC3\xBC.example/", nullptr},  // an "xn--" label that is not ASCII
    {"https://xn--ss-/", nullptr},
    {"https://xn--u-ccb.example/", nullptr},  // decodes to "u" and a combining mark, not NFC
    // The bidi rule covers every label of a domain with a right-to-left one.
    {"https://1.\xD7\x90/", nullptr},
    {"https://a.\xD7\x90/", "https://a.xn--4db/"},
    {"https://\xD7\x90!\xCC\x80/", nullptr},
    {"https://\xD8\xA7"
     "1"
     "\xD9\xA1/",
     nullptr},  // European and Arabic digits together
    {"https://a\xE2\x80\x8C"
     "b.example/",
     nullptr},  // a joiner outside its context
    // Non-special and opaque hosts, ports, and IPv4 in hosts that end in a number.
    {"foo://%e2%98%83/", "foo://%e2%98%83/"},
    {"foo://\xC3\xBC/", "foo://%C3%BC/"},
    {"https://0x/", "https://0.0.0.0/"},
    {"https://a.0x/", nullptr},
    {"https://1.2.3.4./", "https://1.2.3.4/"},
    {"https://1.2.3.4../", "https://1.2.3.4../"},  // the last label is empty: a domain
    // "^" is encoded in paths, not in queries or fragments.
    {"https://a.example/^", "https://a.example/%5E"},
    {"foo://a/^x^", "foo://a/%5Ex%5E"},
    {"foo:/^", "foo:/%5E"},
    {"https://a.example/?^#^", "https://a.example/?^#^"},
    {"https://u^@a.example/", "https://u%5E@a.example/"},
    // An opaque path keeps its spaces, but the last one before a query or
    // fragment is encoded.
    {"data:a  #x", "data:a %20#x"},
    {"data:a b ?x", "data:a b%20?x"},
    {"mailto:a b", "mailto:a b"},
    {"sc:\x01 ?", "sc:%01%20?"},
};

TEST(Url, FollowsTheCurrentStandard) {
  for (const auto& c : kStandardHrefs) {
    auto u = parse(c.input);
    if (!c.href) {
      EXPECT_FALSE(u) << c.input << " gave " << u->href();
      continue;
    }
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->href(), c.href) << c.input;
    auto again = parse(u->href());
    ASSERT_TRUE(again) << c.input;
    EXPECT_EQ(again->href(), c.href) << c.input;
  }
}

// The standard does not hold hosts to DNS lengths. ASCII hosts are taken at
// any length; IDNA hosts whose ASCII form DNS could not carry are refused.
TEST(Url, LongHosts) {
  const std::string label63(63, 'a'), label64(64, 'a');
  std::string ascii;
  for (int i = 0; i < 100; ++i) ascii += label63 + ".";
  auto u = parse("https://" + ascii + label64 + "/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, ascii + label64);

  EXPECT_TRUE(parse("https://" + label63 + ".\xC3\xBC/"));
  EXPECT_FALSE(parse("https://" + label64 + ".\xC3\xBC/"));
  std::string umlauts;
  for (int i = 0; i < 59; ++i) umlauts += "\xC3\xBC";
  EXPECT_FALSE(parse("https://" + umlauts + ".example/"));  // 63 in Unicode, longer as "xn--"
  std::string name = "https://";
  for (int i = 0; i < 4; ++i) name += label63 + ".";
  EXPECT_FALSE(parse(name + "\xC3\xBC/"));
  // Soft hyphens map to nothing: a long host can still be a short name.
  std::string ignored;
  for (int i = 0; i < 1000; ++i) ignored += "\xC2\xAD";
  auto short_name = parse("https://" + ignored + "\xC3\xBC" + ignored + ".example/");
  ASSERT_TRUE(short_name);
  EXPECT_EQ(short_name->host, "xn--tda.example");
}

TEST(Url, ResolvesAgainstABase) {
  auto base = parse("https://a.example/x/y?q#f");
  ASSERT_TRUE(base);
  EXPECT_EQ(parse("../z", *base)->href(), "https://a.example/z");
  EXPECT_EQ(parse("//b.example/", *base)->href(), "https://b.example/");
  EXPECT_EQ(parse("\\\\b.example\\w", *base)->href(), "https://b.example/w");
  EXPECT_EQ(parse("#g", *base)->href(), "https://a.example/x/y?q#g");
  EXPECT_FALSE(parse("x", *parse("mailto:a@b")));
}

TEST(Url, DefaultPorts) {
  EXPECT_EQ(default_port("https"), 443);
  EXPECT_EQ(default_port("wss"), 443);
  EXPECT_EQ(default_port("http"), 80);
  EXPECT_EQ(default_port("ws"), 80);
  EXPECT_EQ(default_port("ftp"), 21);
  EXPECT_EQ(default_port("file"), std::nullopt);
  EXPECT_EQ(default_port("nuvra"), std::nullopt);
}

// What libcurl makes of a URL text: host and port, or nothing when it refuses.
std::optional<std::pair<std::string, std::string>> curl_reads(const std::string& href) {
  CURLU* h = curl_url();
  std::optional<std::pair<std::string, std::string>> out;
  if (curl_url_set(h, CURLUPART_URL, href.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out.emplace(host, port);
    }
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(h);
  return out;
}

// Answers whether curl read the text at all.
bool expect_curl_agrees(const std::string& input) {
  auto u = parse(input);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return false;
  auto seen = curl_reads(u->href());
  if (!seen) return false;  // curl refusing our text connects nowhere
  EXPECT_EQ(seen->first, u->host) << input << " as " << u->href();
  EXPECT_EQ(seen->second, std::to_string(u->port.value_or(*default_port(u->scheme)))) << input;
  return true;
}

TEST(Url, CurlReadsOurHrefAsTheSameHostAndPort) {
  for (const auto& c : kParts) {
    if (std::string_view(c.input).substr(0, 4) == "http") {
      EXPECT_TRUE(expect_curl_agrees(c.input)) << c.input;
    }
  }
  std::ifstream in(std::string(nuvra::test::source_dir()) + "/tests/fixtures/url_corpus.jsonl");
  std::string line;
  int compared = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    compared += expect_curl_agrees(nlohmann::json::parse(line).get<std::string>());
  }
  EXPECT_GT(compared, 200);
}

}  // namespace
}  // namespace nuvra::url
