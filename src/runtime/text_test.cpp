#include "runtime/text.h"

#include <gtest/gtest.h>

namespace nuvra::rt {
namespace {

TEST(Text, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {" \t\n\r\v\f x \u00a0\u2003\u3000", "x"},
      {"\u200bx", "\u200bx"},  // a zero-width space is not White_Space
      {"\xff x ", "\xff x"},   // invalid bytes stay
      {"   ", ""},
      {"a b", "a b"},
      {"\u0085x\u2028", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
}

TEST(Text, LossyUtf8ReplacesMaximalInvalidSubparts) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xef\xbf\xbd";
  const Case cases[] = {
      {"plain", "plain"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xe2\x82", r},                      // a cut sequence is one replacement
      {"\xe2\x82x", r + "x"},
      {"\xf0\x9f\x98", r},
      {"\xc0\xaf", r + r},                  // overlong forms: each byte
      {"\xed\xa0\x80", r + r + r},          // a surrogate: each byte
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"a\xff" "b", "a" + r + "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace nuvra::rt
