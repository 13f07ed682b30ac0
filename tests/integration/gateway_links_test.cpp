// open_external and device_label through nuvra-headless.
#include <regex>

#include "integration/gateway_fixture.h"

namespace nuvra::test {
namespace {

// The link is parsed once; the opener gets the parsed URL's serialisation,
// so what opens is what passed the check: blanks of any kind at the ends and
// line breaks inside (which the URL parser drops) never reach the desktop.
TEST(GatewayLinks, WebAndMailLinksOpenAsTheirParsedSerialisation) {
  HeadlessHost host;
  struct Case {
    std::string link, opened;
  };
  // In the x.invalid row the line break vanishes and the file: text becomes part of that host's
  // path, so no second link is left. The last row's opened value is unique in the table, which the
  // wait below relies on.
  const Case cases[] = {
      {"HTTPS://EXAMPLE.COM/PATH", "https://example.com/PATH"},
      {"http://example.com/a?b#c", "http://example.com/a?b#c"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {" https://example.com/with-blank", "https://example.com/with-blank"},
      {"\u3000http://example.com/ideographic-space", "http://example.com/ideographic-space"},
      {"\u00a0https://example.com/no-break-space\u00a0", "https://example.com/no-break-space"},
      {"HTTPS://x.invalid/\nfile:///etc/passwd", "https://x.invalid/file:///etc/passwd"},
      {"https://example.com/a b\"<>", "https://example.com/a%20b%22%3C%3E"},
      {"https://B\u00fccher.example/\u00fc", "https://xn--bcher-kva.example/%C3%BC"},
      {"mailto:a@b.example?subject=hi there", "mailto:a@b.example?subject=hi%20there"},
  };
  for (const auto& c : cases) {
    auto answer = host.call("open_external", {{"url", c.link}});
    EXPECT_TRUE(resolved_null(answer)) << c.link << " " << answer;
  }
  // An answer to the call does not prove that its open line has been read yet, so the test waits
  // for the last link before it collects them.
  ASSERT_TRUE(host.wait_for([&](const Json& j) {
    return j.value("platform", "") == "open" && j["uri"] == cases[std::size(cases) - 1].opened;
  }));
  std::vector<std::string> opened, want;
  for (const auto& j : host.lines()) {
    if (j.value("platform", "") == "open") opened.push_back(j["uri"]);
  }
  for (const auto& c : cases) want.push_back(c.opened);
  // Comparing the whole lists also catches a link opened twice, out of order or not at all.
  EXPECT_EQ(opened, want);
}

TEST(GatewayLinks, OtherSchemesAndUnparsableLinksAreBlocked) {
  HeadlessHost host;
  // The scheme check looks at the link's own text: "http:/x" and "https:" lack the two slashes,
  // and a control character before or inside the scheme blocks the link even though a URL parser
  // would drop it.
  for (std::string link :
       {"data:text/html,<b>x</b>", "file:///etc/passwd", "ftp://example.com/x", "http:/x", "javascript:alert(1)", "",
        "nuvra://open", "https:", "\x01https://example.com/", "ht\ntps://example.com/"}) {
    EXPECT_EQ(error_of(host.call("open_external", {{"url", link}})), "blocked non-web url scheme: " + link);
  }
  // These pass the scheme check and fail in parsing: no host, a blank in the host, an unclosed
  // IPv6 bracket, and a port above 65535.
  for (std::string link : {"https://", "https://exa mple.com/", "http://[::1/", "https://example.com:99999/"}) {
    EXPECT_EQ(error_of(host.call("open_external", {{"url", link}})), "blocked invalid url: " + link);
  }
  EXPECT_EQ(host.count([](const Json& j) { return j.value("platform", "") == "open"; }), 0u);
}

TEST(GatewayDeviceLabel, FingerprintsTheHostName) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string label;
  };
  // COMPUTERNAME comes before HOSTNAME, and case does not change the digits: "abc" and "ABC" both
  // give 5a251d. A blank COMPUTERNAME still counts as set and yields no digits, while one that is
  // not UTF-8 is passed over for HOSTNAME, whose line break is trimmed.
  const Case cases[] = {
      {{{"COMPUTERNAME", "abc"}}, "linux, 5a251d"},
      {{{"COMPUTERNAME", "ABC"}, {"HOSTNAME", "other"}}, "linux, 5a251d"},
      {{{"COMPUTERNAME", "  "}, {"HOSTNAME", "abc"}}, "linux"},
      {{{"COMPUTERNAME", "\xff\xfe"}, {"HOSTNAME", "abc\n"}}, "linux, 5a251d"},
  };
  for (const auto& c : cases) {
    HeadlessHost::Options opts;
    opts.env = c.env;
    // The environment is handed over when the host is created, so each case needs a new one.
    HeadlessHost host(opts);
    EXPECT_EQ(host.call("device_label").value("ok", Json()), c.label);
  }
}

TEST(GatewayDeviceLabel, WithoutVariablesTheHostNameFileDecides) {
  HeadlessHost host;
  auto label = host.call("device_label").value("ok", Json()).get<std::string>();
  // The name depends on the machine, so only the form is checked; the digits may be absent, as for
  // a blank name.
  EXPECT_TRUE(std::regex_match(label, std::regex("linux(, [0-9a-f]{6})?"))) << label;
  // The label has to stay the same from call to call within one host.
  EXPECT_EQ(host.call("device_label").value("ok", Json()), label);
}

}  // namespace
}  // namespace nuvra::test
