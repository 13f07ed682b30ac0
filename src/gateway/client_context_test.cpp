/*
 * Exercises the two entry points that handle a page's client context. build_client_context is
 * tested as a plain function: its defaults, the rule for each field, and the sorting and
 * deduplication of capabilities. apply_client_context is tested on a fresh api::ApiOrigins, whose
 * locked record holds the result between calls. Those tests cover full replacement on success, no
 * change on failure, and the busy answer when the lock is poisoned. The expected messages are
 * exact, so rewording one in the implementation breaks these tests.
 */
#include "gateway/client_context.h"

#include <gtest/gtest.h>

namespace nuvra::gateway {
namespace {

using Caps = std::vector<std::string>;

// Maps success to an empty string, so a table row needs only the expected message. The code and
// the absent status are checked here for every failure; EXPECT is used because ASSERT cannot be
// used in a function that returns a value.
std::string error_of(const ClientContextArgs& args) {
  auto r = build_client_context(args);
  if (r) return "";
  EXPECT_EQ(r.error().code, "invalid_argument");
  EXPECT_FALSE(r.error().status);
  return r.error().message;
}

TEST(ClientContext, NoArgumentsGiveTheDefaults) {
  auto c = build_client_context({});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->surface, "web");
  EXPECT_EQ(c->platform, "desktop");
  EXPECT_EQ(c->version, "0.1.12");
  EXPECT_TRUE(c->capabilities.empty());
  EXPECT_FALSE(c->ui);
}

TEST(ClientContext, FieldRules) {
  struct Case {
    ClientContextArgs args;
    std::string error;  // empty: passes
  };
  // thirty_three holds c0 to c32, all distinct. forty_of_32 holds c0 to c31 and then c0 to c7
  // again. The first is refused and the second passes, which shows that the limit of 32 counts
  // distinct names, not entries.
  Caps thirty_three, forty_of_32;
  for (int i = 0; i < 33; ++i) thirty_three.push_back("c" + std::to_string(i));
  for (int i = 0; i < 40; ++i) forty_of_32.push_back("c" + std::to_string(i % 32));
  // Fields a row leaves out stay unset and take their defaults, so only the named ones can fail.
  // The lengths come in pairs around a limit: 32 and 33 for version, 160 and 161 for ui.
  const Case cases[] = {
      {{.surface = "desktop"}, ""},
      {{.surface = "Desktop"}, "invalid surface"},
      {{.platform = "desktop"}, ""},
      {{.platform = "linux"}, ""},
      {{.platform = "macOS"}, "invalid platform"},
      {{.version = "1.2.3-beta+5"}, ""},
      {{.version = "rc1"}, ""},
      {{.version = ".1"}, "invalid version"},
      {{.version = ""}, "invalid version"},
      {{.version = "1 2"}, "invalid version"},
      {{.version = std::string(32, '1')}, ""},
      {{.version = std::string(33, '1')}, "invalid version"},
      {{.capabilities = Caps{"x-", "a.b_c-d"}}, ""},
      {{.capabilities = Caps{"Video"}}, "invalid capabilities"},
      {{.capabilities = Caps{""}}, "invalid capabilities"},
      {{.capabilities = Caps{"-a"}}, "invalid capabilities"},
      {{.capabilities = Caps{std::string(65, 'a')}}, "invalid capabilities"},
      {{.capabilities = thirty_three}, "invalid capabilities"},
      {{.capabilities = forty_of_32}, ""},
      {{.ui = "a=1;b=2"}, ""},
      {{.ui = ""}, "invalid ui"},
      {{.ui = "A=1"}, "invalid ui"},
      {{.ui = std::string(160, 'a')}, ""},
      {{.ui = std::string(161, 'a')}, "invalid ui"},
      // The first failing field in the fixed order decides.
      {{.surface = "x", .capabilities = Caps{"Bad"}}, "invalid surface"},
      {{.version = "", .ui = ""}, "invalid version"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.args), c.error) << c.error;
}

TEST(ClientContext, CapabilitiesAreSortedAndUnique) {
  struct Case {
    Caps in, out;
  };
  // The last case pins the order to byte values rather than a locale: '-' is 0x2D, '.' is 0x2E and
  // '_' is 0x5F.
  const Case cases[] = {
      {{"b", "a", "b"}, {"a", "b"}}, {{"ab", "a"}, {"a", "ab"}}, {{"a.b", "a-b", "a_b"}, {"a-b", "a.b", "a_b"}}};
  for (const auto& c : cases) {
    auto r = build_client_context({.capabilities = c.in});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->capabilities, c.out);
  }
  Caps forty;
  for (int i = 0; i < 40; ++i) forty.push_back("c" + std::to_string(i % 32));
  EXPECT_EQ(build_client_context({.capabilities = forty})->capabilities.size(), 32u);
}

TEST(ClientContext, EveryCallReplacesTheWholeContext) {
  api::ApiOrigins state;
  ASSERT_TRUE(apply_client_context(state, {.version = "2.0.0", .capabilities = Caps{"video"}, .ui = "a=1"}));
  // Names only the surface, so the version, capabilities and ui set by the call before must fall
  // back to defaults instead of being merged.
  ASSERT_TRUE(apply_client_context(state, {.surface = "desktop"}));
  const api::ClientContext c = (*state.record.lock())->client_context;
  EXPECT_EQ(c.surface, "desktop");
  EXPECT_EQ(c.platform, "desktop");
  EXPECT_EQ(c.version, "0.1.12");
  EXPECT_TRUE(c.capabilities.empty());
  EXPECT_FALSE(c.ui);
}

TEST(ClientContext, AFailedCallKeepsThePreviousContext) {
  api::ApiOrigins state;
  ASSERT_TRUE(apply_client_context(state, {.surface = "desktop", .version = "3.1"}));
  // The surface is valid and only ui fails, so a partial update would show. Version 3.1 is the
  // witness: a reset would have left 0.1.12.
  auto r = apply_client_context(state, {.surface = "desktop", .ui = "BAD"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid ui");
  EXPECT_EQ((*state.record.lock())->client_context.version, "3.1");
}

TEST(ClientContext, MarkedLockIsBusy) {
  api::ApiOrigins state;
  state.record.poison();
  // Empty arguments are valid, as the first test shows, so the poisoned lock is the only thing
  // that can fail here.
  auto r = apply_client_context(state, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "busy");
  EXPECT_EQ(r.error().message, "Nuvra is busy, try again");
  // A bad argument is still reported as such: the lock is taken only after the checks.
  EXPECT_EQ(apply_client_context(state, {.surface = "x"}).error().code, "invalid_argument");
}

}  // namespace
}  // namespace nuvra::gateway
