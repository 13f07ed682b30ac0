/*
 * Runs json_unsigned over values parsed by read_json, each with its own upper bound, then over
 * values built directly from a C++ int.
 */
#include "runtime/json_number.h"

#include <gtest/gtest.h>

namespace nuvra::rt {
namespace {

TEST(JsonUnsigned, ReadsNonNegativeIntegersOfEitherKind) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  };
  // The bound is inclusive: with 255, the text 255 passes and 256 gives nothing. 1.0 and 1e2 are
  // whole in value but are read as floats, so they are refused.
  const Case cases[] = {
      {"0", UINT64_MAX, 0},
      {"-0", UINT64_MAX, 0},
      {"255", 255, 255},
      {"256", 255, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {"1.0", UINT64_MAX, std::nullopt},
      {"1e2", UINT64_MAX, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},  // read as a float
      {"\"5\"", UINT64_MAX, std::nullopt},
      {"true", UINT64_MAX, std::nullopt},
      {"null", UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = read_json(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(json_unsigned(*v, c.max), c.want) << c.text;
  }
  // A value built in C++ from a signed int counts by its value.
  EXPECT_EQ(json_unsigned(Json(7)), 7u);
  // The sign is tested before the cast, which would turn -7 into a huge number within the default
  // bound.
  EXPECT_EQ(json_unsigned(Json(-7)), std::nullopt);
}

}  // namespace
}  // namespace nuvra::rt
