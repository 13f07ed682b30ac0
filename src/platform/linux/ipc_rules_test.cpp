/*
 * Runs the bridge's text rules and the accelerator translation on literal inputs and compares the
 * results, without a window, a web view or a main loop. Tests with many inputs walk a table or a
 * list and stream the input into the failure message, so a failing row can be told from its
 * neighbours. The refused inputs matter as much as the accepted ones: each differs from a valid
 * text in one small way, and so fixes where a rule ends.
 */
#include "platform/linux/ipc_rules.h"

#include <gtest/gtest.h>

#include "platform/linux/accelerator.h"

namespace nuvra::platform::linux_gtk {
namespace {

// What follows "localhost" decides: the end of the text, "/" or "?" is accepted, while ".", "@" or
// ":" would continue the authority and name another origin. The scheme has to match in case too.
TEST(IpcRules, OnlyTheBundleOriginIsTheBundle) {
  struct Case {
    const char* uri;
    bool bundle;
    // clang-format off
  } cases[] = {
      {"nuvra://localhost", true},           {"nuvra://localhost/", true},
      {"nuvra://localhost/index.html?x", true}, {"nuvra://localhost?x", true},
      {"nuvra://localhost.evil/", false},    {"nuvra://localhost@evil/", false},
      {"nuvra://localhost:80/", false},      {"nuvra://other/", false},
      {"http://localhost/", false},          {"NUVRA://localhost/", false},
      {"", false},                           {"about:blank", false},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(is_bundle_uri(c.uri), c.bundle) << c.uri;
}

TEST(IpcRules, CommandNamesComeFromTheEscapedPath) {
  EXPECT_EQ(command_from_ipc_uri("ipc://localhost/plugin%3Awindow%7Cshow"), "plugin:window|show");
  EXPECT_EQ(command_from_ipc_uri("ipc://localhost/app_ready"), "app_ready");
  // "a/b" has a second path segment, "%4" is an escape cut short, "%zz" has no hex digits, and
  // "%00" would put a NUL byte into the name.
  for (const char* bad : {"ipc://localhost/", "ipc://other/app_ready", "ipc://localhost/a/b", "ipc://localhost/a?x",
                          "ipc://localhost/%zz", "ipc://localhost/%4", "ipc://localhost/a%00b", "ipc:/localhost/a"}) {
    EXPECT_FALSE(command_from_ipc_uri(bad)) << bad;
  }
}

TEST(IpcRules, PageHeadersAreTheNamedOnesOnly) {
  Headers all = {{"Origin", "nuvra://localhost"},
                 {"X-Nuvra-Upload", "%7B%7D"},
                 {"Content-Type", "x"},
                 {"x-nuvra-file-name", "a.png"}};
  // The list holds spaces, mixed case, a repeat and a name without a field. Two fields come back,
  // in the list's order rather than that of `all`, and with lower-case names.
  auto got = page_headers(all, " x-nuvra-file-name , X-Nuvra-Upload,x-nuvra-file-name,missing");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "x-nuvra-file-name");
  EXPECT_EQ(got[0].value, "a.png");
  EXPECT_EQ(got[1].name, "x-nuvra-upload");
  EXPECT_TRUE(page_headers(all, "").empty());
}

TEST(IpcRules, ChannelArgumentsNameTheirId) {
  EXPECT_EQ(channel_id(Json("__CHANNEL__:42")), 42u);
  EXPECT_EQ(channel_id(Json("__CHANNEL__:4294967295")), 4294967295u);
  // 4294967296 is one more than 32 bits hold. Refusing "+1" and "01" leaves each id a single
  // spelling.
  for (const Json& bad :
       {Json("__CHANNEL__:"), Json("__CHANNEL__:-1"), Json("__CHANNEL__:+1"), Json("__CHANNEL__:01"),
        Json("__CHANNEL__:4294967296"), Json("__CHANNEL__:1x"), Json(42), Json(nullptr), Json("channel:1")}) {
    EXPECT_FALSE(channel_id(bad)) << bad;
  }
}

TEST(IpcRules, PolicySourcesJoinTheirDirective) {
  EXPECT_EQ(add_policy_source("default-src 'self'; media-src 'self' blob:", "media-src", "http://127.0.0.1:5"),
            "default-src 'self'; media-src 'self' blob: http://127.0.0.1:5");
  // A directive that was missing starts with the new source alone; the 'self' of default-src is
  // not copied into it.
  EXPECT_EQ(add_policy_source("default-src 'self'", "connect-src", "http://a"),
            "default-src 'self'; connect-src http://a");
}

TEST(IpcRules, SecretsCompareWhole) {
  EXPECT_TRUE(secrets_equal("abc", "abc"));
  EXPECT_FALSE(secrets_equal("abc", "abd"));
  EXPECT_FALSE(secrets_equal("abc", "abcd"));
  // Two empty texts count as different, so a key that was never set matches nothing.
  EXPECT_FALSE(secrets_equal("", ""));
  auto a = random_hex(32), b = random_hex(32);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// "Cmd" alone becomes Super, but "CmdOrCtrl" becomes Ctrl. In "Ctrl++" the first plus separates
// and the second is the key.
TEST(Accelerator, ProgramTextsBecomeGtkTexts) {
  struct Case {
    const char* in;
    const char* out;
    // clang-format off
  } cases[] = {
      {"CmdOrCtrl+Shift+P", "<Ctrl><Shift>P"}, {"CommandOrControl+Alt+f4", "<Ctrl><Alt>F4"},
      {"Super+Space", "<Super>space"},         {"Cmd+Q", "<Super>Q"},
      {"Ctrl+Plus", "<Ctrl>plus"},             {"Ctrl++", "<Ctrl>plus"},
      {"Shift+ArrowUp", "<Shift>Up"},          {"Ctrl+1", "<Ctrl>1"},
      {"Ctrl+,", "<Ctrl>comma"},               {"F12", "F12"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = to_gtk_accelerator(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error();
    EXPECT_EQ(*r, c.out) << c.in;
  }
  // These lack a key, name an unknown modifier, go past the accepted function keys, or give a key
  // text that stands for no single key.
  for (const char* bad : {"", "Ctrl+", "Ctrl+Shift", "Hyper+P", "Ctrl+F25", "Ctrl+PP", "Ctrl+é"}) {
    EXPECT_FALSE(to_gtk_accelerator(bad)) << bad;
  }
}

}  // namespace
}  // namespace nuvra::platform::linux_gtk
