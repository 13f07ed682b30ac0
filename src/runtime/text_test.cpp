#include "runtime/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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

// Each trim takes its own bytes and no others: OWS leaves line ends and
// \v \f, the ASCII trim leaves what is not ASCII.
TEST(Text, TrimsAsciiWhiteSpaceByRule) {
  struct Case {
    std::string in, ows, ascii;
  };
  const Case cases[] = {
      {" \t a b \t ", "a b", "a b"},
      {"\r\n x\r\n", "\r\n x\r\n", "x"},
      {"\v\f x \f\v", "\v\f x \f\v", "x"},
      {"\u00a0x\u3000", "\u00a0x\u3000", "\u00a0x\u3000"},
      {std::string("\0x\0", 3), std::string("\0x\0", 3), std::string("\0x\0", 3)},
      {" \t ", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_ows(c.in), c.ows);
    EXPECT_EQ(trim_ascii_whitespace(c.in), c.ascii);
  }
  EXPECT_EQ(trim_bytes(std::string("\0 x\r\0", 5), std::string_view(" \r\0", 3)), "x");
  // A received header line: its CR LF goes with the OWS on either side of it,
  // a CR within the text stays.
  for (auto [in, out] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {" \ta b\t \r\n", "a b"}, {"a\r \r\n", "a"}, {"a\rb\n", "a\rb"}, {"\r\n", ""}, {"\vx\r\n", "\vx"}}) {
    EXPECT_EQ(trim_header_line(in), out) << in;
  }
  // A base URL's trailing slashes, all of them and only at its end.
  for (auto [in, out] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"https://a.test///", "https://a.test"}, {"https://a.test/v1", "https://a.test/v1"}, {"/", ""}, {"", ""}}) {
    EXPECT_EQ(trim_trailing_slashes(in), out) << in;
  }
}

// Only ASCII letters fold: bytes 0x20 apart that are not letters differ, and
// so do letters beyond ASCII.
TEST(Text, ComparesIgnoringAsciiCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-LENGTH", true},
      {"", "", true},
      {"range", "rang", false},
      {"[", "{", false},
      {"@", "`", false},
      {"\xc3\x89", "\xc3\xa9", false},
      {std::string_view("a\0", 2), "a", false},
      {"Z", "z", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_EQ(ascii_lowercase("MiXeD-\xc3\x89"), "mixed-\xc3\x89");
}

TEST(Text, LossyUtf8ReplacesMaximalInvalidSubparts) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xef\xbf\xbd";
  const Case cases[] = {
      {"plain", "plain"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xe2\x82", r},  // a cut sequence is one replacement
      {"\xe2\x82x", r + "x"},
      {"\xf0\x9f\x98", r},
      {"\xc0\xaf", r + r},                  // overlong forms: each byte
      {"\xed\xa0\x80", r + r + r},          // a surrogate: each byte
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"a\xff"
       "b",
       "a" + r + "b"},
      // Runs longer than a word on both sides of each fault.
      {"0123456789\xc3\xa9"
       "abcdefgh\xff"
       "ijklmnopqrst\xe2\x82",
       "0123456789\xc3\xa9"
       "abcdefgh" +
           r + "ijklmnopqrst" + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    // The code-point forms agree with the text forms.
    EXPECT_EQ(encode_utf8(decode_utf8_lossy(c.in)), c.out);
    EXPECT_EQ(decode_utf8(c.in).has_value(), c.in == c.out);
  }
}

TEST(Text, ValidatorLooksAtEveryByteAfterAsciiRuns) {
  const std::string ascii(20, 'a');
  for (std::size_t at = 0; at <= ascii.size(); ++at) {
    std::string bad = ascii, good = ascii;
    bad.insert(at, "\xff");
    good.insert(at, "\xf0\x9f\x98\x80");
    EXPECT_FALSE(is_valid_utf8(bad)) << at;
    EXPECT_TRUE(is_valid_utf8(good)) << at;
    EXPECT_EQ(ascii_prefix_length(bad), at);
  }
  EXPECT_FALSE(is_valid_utf8(ascii + "\xe2\x82"));  // cut at the end
}

TEST(Text, ErrorPlaceOfARefusedSequence) {
  struct Case {
    const char* in;
    std::size_t at;
  };
  const Case cases[] = {
      {"\x80", 0},      // a continuation byte cannot lead
      {"\xc0\x80", 0},  // nor can an overlong lead
      {"\xf5\x80", 0},  // past U+10FFFF
      {"\xc2"
       "A",
       1},                  // the second byte is no continuation
      {"\xe0\x80\x80", 1},  // overlong: E0 wants A0..BF next
      {"\xed\xa0\x80", 1},  // a surrogate
      {"\xf4\x90\x80\x80", 1},
      {"\xf0\x9f\x98"
       "A",
       3},
      {"\xe2\x82", 2},  // cut short: the end of the text
  };
  for (const auto& c : cases) {
    char32_t cp;
    ASSERT_EQ(decode_utf8_at(c.in, 0, cp), 0u) << c.in;
    EXPECT_EQ(utf8_error_at(c.in, 0), c.at) << c.in;
  }
}

TEST(Text, HttpTokensAndFieldValues) {
  for (const char* t : {"GET", "X-Nuvra-Client", "a!#$%&'*+-.^_`|~9"}) EXPECT_TRUE(is_http_token(t)) << t;
  for (std::string_view t : {std::string_view(""), std::string_view("a b"), std::string_view("a:b"),
                             std::string_view("a\0b", 3), std::string_view("\xc3\xa9")}) {
    EXPECT_FALSE(is_http_token(t)) << t;
  }
  EXPECT_TRUE(is_http_field_value("bytes=0-1,\t\xc3\xa9"));
  for (std::string_view v : {std::string_view("a\r\nb"), std::string_view("a\0", 2), std::string_view("\x7f")}) {
    EXPECT_FALSE(is_http_field_value(v));
  }
}

TEST(Text, AsciiFieldValues) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},      {"a b.png", true}, {"\ttab", true},
      {"~!%7E", true}, {"\x7f", false},   {"caf\xc3\xa9", false},
      {"a\nb", false}, {"\x1f", false},   {std::string("a\0b", 3), false},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(is_ascii_field_value(v), want) << v;
}

TEST(Text, CodePointsRoundTrip) {
  const std::u32string cps = {U'a', 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF};
  const std::string text = encode_utf8(cps);
  EXPECT_EQ(text, "a\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf");
  EXPECT_EQ(decode_utf8(text), cps);
}

TEST(Text, BlankIsOnlyUnicodeWhiteSpace) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\r\n\u00a0\u2028\u2029\u205f\u1680\u3000"));
  EXPECT_FALSE(is_blank("\u200b"));  // zero width space is not White_Space
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_FALSE(is_blank(" \xff "));  // nor is a byte that is not UTF-8
}

TEST(Text, CutsAtCharacterBoundaries) {
  const std::string t = "a\u00e9\u20ac\U0001F600z";  // 1, 2, 3 and 4 bytes
  EXPECT_EQ(first_chars(t, 0), "");
  EXPECT_EQ(first_chars(t, 3), "a\u00e9\u20ac");
  EXPECT_EQ(first_chars(t, 4), "a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(first_chars(t, 99), t);
  EXPECT_EQ(utf8_prefix(t, 2), "a");  // é does not fit whole
  EXPECT_EQ(utf8_prefix(t, 3), "a\u00e9");
  EXPECT_EQ(utf8_prefix(t, 9), "a\u00e9\u20ac");
  EXPECT_EQ(utf8_prefix(t, 10), "a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(utf8_prefix(t, 99), t);
}

TEST(Text, PrefixCutsAtACharacter) {
  EXPECT_EQ(text_prefix("short", 8), "short");
  EXPECT_EQ(text_prefix("exactly8", 8), "exactly8");
  EXPECT_EQ(text_prefix("abcdefghi", 8), "abcdefgh\u2026");
  EXPECT_EQ(text_prefix("abcdefg\u00e9", 8), "abcdefg\u2026") << "é does not fit whole";
  EXPECT_EQ(text_prefix(std::string(1000, 'x')).size(), 256u + 3u);
}

TEST(Text, StrictPercentDecoding) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"clip%20one.mp4", "clip one.mp4"},
      {"%41%6a%6A", "Ajj"},
      {"%e2%82%ac", "\xe2\x82\xac"},
      {"", ""},
      {"100%", std::nullopt},
      {"%4", std::nullopt},
      {"%ZZ", std::nullopt},
      {"a%4g", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode_strict(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace nuvra::rt
