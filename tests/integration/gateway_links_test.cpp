// open_external and device_label through nuvra-headless.
#include <regex>

#include "integration/gateway_fixture.h"

namespace nuvra::test {
namespace {

TEST(GatewayLinks, WebAndMailLinksGoToTheOpenerAsGiven) {
  HeadlessHost host;
  for (std::string link : {"HTTPS://EXAMPLE.COM/PATH", "http://example.com/a?b#c", "mailto:someone@example.com",
                           " https://example.com/with-blank", "\u3000http://example.com/ideographic-space"}) {
    auto answer = host.call("open_external", {{"url", link}});
    EXPECT_TRUE(resolved_null(answer)) << link << " " << answer;
    auto opened = host.wait_for([&](const Json& j) { return j.value("platform", "") == "open" && j["uri"] == link; });
    EXPECT_TRUE(opened) << link;
  }
}

TEST(GatewayLinks, OtherSchemesAreBlocked) {
  HeadlessHost host;
  for (std::string link : {"data:text/html,<b>x</b>", "file:///etc/passwd", "ftp://example.com/x", "http:/x",
                           "javascript:alert(1)", "", "nuvra://open", "https:"}) {
    EXPECT_EQ(error_of(host.call("open_external", {{"url", link}})), "blocked non-web url scheme: " + link);
  }
  EXPECT_EQ(host.count([](const Json& j) { return j.value("platform", "") == "open"; }), 0u);
}

TEST(GatewayDeviceLabel, FingerprintsTheHostName) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string label;
  };
  const Case cases[] = {
      {{{"COMPUTERNAME", "abc"}}, "linux, 5a251d"},
      {{{"COMPUTERNAME", "ABC"}, {"HOSTNAME", "other"}}, "linux, 5a251d"},
      {{{"COMPUTERNAME", "  "}, {"HOSTNAME", "abc"}}, "linux"},
      {{{"COMPUTERNAME", "\xff\xfe"}, {"HOSTNAME", "abc\n"}}, "linux, 5a251d"},
  };
  for (const auto& c : cases) {
    HeadlessHost::Options opts;
    opts.env = c.env;
    HeadlessHost host(opts);
    EXPECT_EQ(host.call("device_label").value("ok", Json()), c.label);
  }
}

TEST(GatewayDeviceLabel, WithoutVariablesTheHostNameFileDecides) {
  HeadlessHost host;
  auto label = host.call("device_label").value("ok", Json()).get<std::string>();
  EXPECT_TRUE(std::regex_match(label, std::regex("linux(, [0-9a-f]{6})?"))) << label;
  EXPECT_EQ(host.call("device_label").value("ok", Json()), label);
}

}  // namespace
}  // namespace nuvra::test
