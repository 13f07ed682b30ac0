#include "gateway/api/api_method.h"

#include <gtest/gtest.h>

namespace nuvra::gateway::api {
namespace {

TEST(ParseHttpMethod, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // none: refused
  } cases[] = {
      {"GET", "GET"},           {"patch", "PATCH"},
      {"delete", "DELETE"},     {"PuRgE", "PURGE"},     // extension methods pass unchanged
      {"M-SEARCH", "M-SEARCH"}, {"p\xC5\xBFt", "PST"},  // long s upper-cases to S
      {"\xEF\xAC\x81x", "FIX"},                         // the fi ligature to FI
      {"get ", std::nullopt},   {"get put", std::nullopt},
      {"", std::nullopt},       {"GET\n", std::nullopt},
      {"G(ET", std::nullopt},   {"g\xC3\xA9t", std::nullopt},  // é upper-cases to É: not a token
  };
  for (const auto& c : cases) {
    auto got = parse_http_method(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, *c.out);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error(), "invalid method: " + c.in);  // as given: neither upper-cased nor trimmed
    }
  }
}

}  // namespace
}  // namespace nuvra::gateway::api
