/*
 * Checks Base64 in both directions, with lengths that cover each kind of last group and with bytes
 * that are not text.
 */
#include "runtime/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvra::rt {
namespace {

TEST(Base64, RoundTripsAndRefusesMalformedText) {
  for (const std::string& s :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x80", 3)}) {
    auto enc = base64_encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    auto dec = base64_decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(std::string(dec->begin(), dec->end()), s);
  }
  EXPECT_EQ(base64_encode(reinterpret_cast<const std::uint8_t*>("foobar"), 6), "Zm9vYmFy");
  // Covers bad lengths, foreign characters, and "=" placed too early, inside the text or in a
  // group before the last.
  for (const char* bad : {"Zm9", "Zm9v!A==", "Z===", "Zm=v", "=Zm9", "Zm==Zm9v", "Zm9vYg=a", "====", "\xffm9v"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace nuvra::rt
