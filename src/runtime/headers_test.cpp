/*
 * Checks find_header on small literal lists: hits in another case, repeated names, and misses that
 * return null.
 */
#include "runtime/headers.h"

#include <gtest/gtest.h>

namespace nuvra::rt {
namespace {

TEST(Headers, LookupIgnoresCase) {
  Headers h = {{"X-Nuvra-File-Name", "a%20b"}, {"content-type", "x"}};
  // Asserted, since the next line dereferences the pointer.
  ASSERT_TRUE(find_header(h, "x-nuvra-file-name"));
  EXPECT_EQ(*find_header(h, "x-nuvra-file-name"), "a%20b");
  EXPECT_FALSE(find_header(h, "x-nuvra-upload"));
}

TEST(Headers, LookupTakesTheFirstOfRepeatedNamesAndFoldsOnlyAscii) {
  const Headers h = {{"Set-Cookie", "a"}, {"set-cookie", "b"}, {"X-\xC3\x84", "upper"}, {"Range", "bytes=0-"}};
  EXPECT_EQ(*find_header(h, "SET-COOKIE"), "a");
  EXPECT_EQ(*find_header(h, "x-\xC3\x84"), "upper");
  EXPECT_FALSE(find_header(h, "x-\xC3\xA4")) << "only ASCII letters fold";
  // Names must match whole: neither a prefix of "Range" nor a longer name finds it.
  EXPECT_FALSE(find_header(h, "rang"));
  EXPECT_FALSE(find_header(h, "ranges"));
  EXPECT_FALSE(find_header({}, "range"));
}

}  // namespace
}  // namespace nuvra::rt
