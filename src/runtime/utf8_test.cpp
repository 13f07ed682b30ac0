/*
 * Checks that the incremental decoder gives the same text wherever its input is cut in two, and
 * that utf8_lossy agrees on the whole input. One table of inputs drives both; a second test keeps
 * a single decoder across three calls to watch what it holds back.
 */
#include "runtime/utf8.h"

#include <gtest/gtest.h>

#include "runtime/text.h"

namespace nuvra::rt {
namespace {

const std::string R = std::string(kReplacementChar);

// Decodes `bytes` in every two-piece split and checks each gives `want`.
void expect_all_splits(const std::string& bytes, const std::string& want) {
  // Cuts at 0 and at bytes.size() leave one piece empty, so the undivided input is covered too.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    Utf8Decoder d;
    std::string out;
    d.decode(std::string_view(bytes).substr(0, cut), out);
    d.decode(std::string_view(bytes).substr(cut), out);
    // An input that ends inside a sequence, such as "x\xE2\x82", gets its U+FFFD only here.
    d.finish(out);
    EXPECT_EQ(out, want) << "cut at " << cut;
  }
}

TEST(Utf8Decoder, MaximalSubpartsTable) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"ascii", "hello", "hello"},
      {"two byte", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"four byte", "\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
      {"lone FF",
       "a\xFF"
       "b",
       "a" + R + "b"},
      {"FF FE", "\xFF\xFE", R + R},
      {"truncated three then ascii",
       "\xE2\x82"
       "A",
       R + "A"},
      {"truncated at end", "x\xE2\x82", "x" + R},
      {"overlong C0 80", "\xC0\x80", R + R},
      {"overlong E0 80 80", "\xE0\x80\x80", R + R + R},
      {"surrogate ED A0 80", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"F5 lead", "\xF5\x80", R + R},
      {"stray continuation",
       "\x80"
       "a",
       R + "a"},
      {"lead then lead", "\xE2\xE2\x82\xAC", R + "\xE2\x82\xAC"},
      {"max scalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"four byte missing last", "\xF0\x9F\x98z", R + "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    expect_all_splits(c.in, c.out);
  }
}

TEST(Utf8Decoder, HoldsBackOnlyAnUnfinishedSequence) {
  Utf8Decoder d;
  std::string out;
  d.decode("ab\xC3", out);
  EXPECT_EQ(out, "ab");
  EXPECT_EQ(d.pending(), 1u);
  out.clear();
  d.decode("\xC3", out);  // C3 C3: the first is a maximal subpart of its own
  EXPECT_EQ(out, R);
  // The second C3 is refused as a continuation but not consumed: it is read again as a lead and is
  // now the byte held.
  EXPECT_EQ(d.pending(), 1u);
  out.clear();
  // C3 left 3 in the code point, and A9 completes it: (3 << 6) | 0x29 = 0xE9.
  d.decode("\xA9", out);
  EXPECT_EQ(out, "\xC3\xA9");
  EXPECT_EQ(d.pending(), 0u);
}

}  // namespace
}  // namespace nuvra::rt
