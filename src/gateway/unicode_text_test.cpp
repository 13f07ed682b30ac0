/*
 * Pins down how the text helpers treat Unicode blanks and ill-formed UTF-8.
 */
#include "gateway/unicode_text.h"

#include <gtest/gtest.h>

namespace nuvra::gateway {
namespace {

TEST(UnicodeText, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t\n\r\v\f a b \xc2\x85\xc2\xa0\xe2\x80\x80\xe2\x80\xa8\xe3\x80\x80"), "a b");
  EXPECT_EQ(trim_white_space("\xe2\x80\x8b" "a"), "\xe2\x80\x8b" "a");  // zero-width space is not White_Space
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space(" \xff "), "\xff");
}

TEST(UnicodeText, Utf8ValidityAndReplacement) {
  EXPECT_TRUE(is_valid_utf8("a\xc3\xa9\xf0\x9f\x98\x80"));
  // In order: an invalid byte, a truncated sequence, an overlong slash, a surrogate, a value past
  // U+10FFFF and an overlong zero.
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe0\x80\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
  // The literal is split because "b" is a hex digit and would join the escape.
  EXPECT_EQ(to_valid_utf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
  // One replacement per maximal ill-formed prefix.
  EXPECT_EQ(to_valid_utf8("\xe2\x82" "x"), "\xef\xbf\xbd" "x");
  EXPECT_EQ(to_valid_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  // One unit each for the first two characters, two for the last.
  EXPECT_EQ(utf16_length("a\xc3\xa9\xf0\x9f\x98\x80"), 4u);
}

}  // namespace
}  // namespace nuvra::gateway
