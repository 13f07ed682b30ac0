/*
 * Parses short JSON texts with read_json and passes each value to both member_text and
 * member_flag, so one row checks the two readers against the same input.
 */
#include "runtime/json_member.h"

#include <gtest/gtest.h>

namespace nuvra::rt {
namespace {

// A member of another type, or a value that is no object, reads as missing.
TEST(JsonMember, AnythingButTheTypeAskedForGivesTheFallback) {
  struct Case {
    const char* text;
    std::string text_want;
    bool flag_want;
  };
  // The fallbacks are "-" and true, so an empty string or a false that was really read differs
  // from a fallback.
  const Case cases[] = {
      {R"({"m":"x"})", "x", true},       {R"({"m":""})", "", true},
      {R"({"m":false})", "-", false},    {R"({"m":null})", "-", true},
      {R"({"m":1})", "-", true},         {R"({"m":["x"]})", "-", true},
      {R"({"m":{"m":"x"}})", "-", true}, {R"({"other":"x"})", "-", true},
      {R"(["m","x"])", "-", true},       {R"("m")", "-", true},
  };
  for (const auto& c : cases) {
    auto v = read_json(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(member_text(*v, "m", "-"), c.text_want) << c.text;
    EXPECT_EQ(member_flag(*v, "m", true), c.flag_want) << c.text;
  }
  EXPECT_EQ(member_text(Json::object(), "m"), "");
}

}  // namespace
}  // namespace nuvra::rt
