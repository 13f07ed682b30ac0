// The parts of a parsed URL, and the promise that libcurl reads our href as
// the same host and port that we parsed.
#include "gateway/url.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "gateway/url_bidi.h"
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

TEST(Url, BidiTableIsSortedAndDisjoint) {
  using detail::BidiClass;
  for (std::size_t i = 0; i < detail::kBidiRangeCount; ++i) {
    ASSERT_LE(detail::kBidiRanges[i].first, detail::kBidiRanges[i].last) << i;
    if (i) {
      ASSERT_LT(detail::kBidiRanges[i - 1].last, detail::kBidiRanges[i].first) << i;
    }
  }
  EXPECT_EQ(detail::bidi_class('a'), BidiClass::L);
  EXPECT_EQ(detail::bidi_class('1'), BidiClass::EN);
  EXPECT_EQ(detail::bidi_class(U'\u05D0'), BidiClass::R);
  EXPECT_EQ(detail::bidi_class(U'\u0627'), BidiClass::AL);
  EXPECT_EQ(detail::bidi_class(U'\u0661'), BidiClass::AN);
  EXPECT_EQ(detail::bidi_class(U'\u0301'), BidiClass::NSM);
  EXPECT_EQ(detail::bidi_class(U'\U0010FFFF'), BidiClass::Other);
}

}  // namespace
}  // namespace nuvra::url
