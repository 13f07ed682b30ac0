#include "local_files/sanitize.h"

#include <gtest/gtest.h>

#include "runtime/text.h"

namespace nuvra::local_files {
namespace {

std::string rep(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  std::string in;
  std::string want;
};

TEST(SanitizeFileName, Table) {
  const std::vector<Case> cases = {
      {"../../etc/passwd", "passwd"},
      {"C:\\dir\\a.png", "a.png"},
      {"a<b>c?.png", "a_b_c_.png"},
      {"q|w\"e*r:t.txt", "q_w_e_r_t.txt"},
      {"  .hidden.txt. ", "hidden.txt"},
      {"", "nuvra"},
      {"///", "nuvra"},
      {" . ", "nuvra"},
      {"dir/", "nuvra"},
      {"CON.txt", "_CON.txt"},
      {"com10.txt", "com10.txt"},
      {"lpt1", "_lpt1"},
      {"Nul", "_Nul"},
      {"com0", "com0"},
      {"photo.jpeg....", "photo.jpeg"},
      {"a\tb.png", "a_b.png"},
      {" \tname.png", "_name.png"},
      {"name.png\t", "name.png_"},
      {"a\x7f"
       "b",
       "a_b"},
      {"a\xc2\x85"
       "b",
       "a_b"},  // U+0085 is a control before it is white space
      {"\xe3\x80\x80"
       "x"
       "\xe3\x80\x80",
       "x"},                                   // ideographic space trimmed
      {"why\xcd\xbe.png", "why\xcd\xbe.png"},  // Greek question mark stays
      {"caf\xc3\xa9.png", "caf\xc3\xa9.png"},
      {"bad\xff.png", "bad\xef\xbf\xbd.png"},  // invalid byte: U+FFFD
      {".bashrc", "bashrc"},
      {"a." + rep("b", 17), "a." + rep("b", 17)},  // long "extension" is stem
      {rep("x", 300) + ".png", rep("x", 176) + ".png"},
      {rep("x", 300) + "." + rep("e", 17), rep("x", 162) + "." + rep("e", 17)},  // kept whole when cut
      {rep("x", 200) + ".pngx", rep("x", 175) + ".pngx"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.want) << "input: " << c.in;
}

// Names that a cut used to leave in a form that sanitised again to something
// else, or that lost most of a long extension.
TEST(SanitizeFileName, CutNamesSanitiseToThemselves) {
  const std::string cjk = "\xe5\x9b\xbe";  // one three-byte character
  const std::vector<Case> cases = {
      // the text after the last "." stays whole; the cut stem loses its dot
      {rep("a", 170) + ".." + rep("b", 20), rep("a", 159) + "." + rep("b", 20)},
      {rep("a", 100) + "." + rep("b", 89), rep("a", 90) + "." + rep("b", 89)},
      {rep(cjk, 60) + "." + rep(cjk, 20), rep(cjk, 46) + "." + rep(cjk, 20)},  // the byte cap
      // too long to keep: the cut leaves a short tail, which then is the extension
      {rep("a", 170) + ".." + rep("b", 200), rep("a", 170) + "." + rep("b", 8)},
      {rep("n", 100) + "." + rep("t", 120), rep("n", 100) + "." + rep("t", 79)},
      // no extension: the cut ends in white space or dots, which go
      {rep("x", 179) + " y", rep("x", 179)},
      {rep("x", 178) + " ." + rep("z", 100), rep("x", 178)},
      {rep(cjk, 66) + " " + rep(cjk, 10), rep(cjk, 66)},
      {"con" + rep(".", 200) + rep("y", 100), "_con"},
  };
  for (const auto& c : cases) {
    const std::string once = sanitize_file_name(c.in);
    EXPECT_EQ(once, c.want) << "input: " << c.in;
    EXPECT_EQ(sanitize_file_name(once), once) << "input: " << c.in;
    EXPECT_LE(once.size(), kMaxNameBytes);
    EXPECT_LE(rt::decode_utf8_lossy(once).size(), kMaxNameChars);
  }
}

TEST(SanitizeFileName, CutStemLosesTrailingDots) {
  std::string out = sanitize_file_name(rep("a.", 100) + ".png");
  EXPECT_TRUE(out.ends_with(".png")) << out;
  std::string stem = out.substr(0, out.size() - 4);
  EXPECT_FALSE(stem.ends_with(".")) << out;
  EXPECT_LE(rt::decode_utf8_lossy(out).size(), 180u);
}

TEST(SanitizeFileName, ByteCapCutsOnCharacterBoundaryAndKeepsExtension) {
  const std::string cjk = "\xe5\x9b\xbe";  // one three-byte character
  const std::vector<std::string> inputs = {
      rep(cjk, 170) + ".png",
      rep(cjk, 170),
      rep("\xf0\x9f\x98\x80", 100) + ".mp4",
      rep("\xc3\xa9", 150) + "." + rep("\xc3\xa9", 16),
  };
  for (const auto& in : inputs) {
    std::string out = sanitize_file_name(in);
    EXPECT_LE(out.size(), kMaxNameBytes) << in;
    EXPECT_GE(out.size(), kMaxNameBytes - 3) << in;
    EXPECT_TRUE(rt::is_valid_utf8(out)) << out;
    if (auto dot = in.rfind('.'); dot != std::string::npos) {
      EXPECT_TRUE(out.ends_with(in.substr(dot))) << out;
    }
  }
  // A 200-byte name is kept whole.
  std::string exact = rep(cjk, 65) + "a.png";  // 195 + 5
  ASSERT_EQ(exact.size(), 200u);
  EXPECT_EQ(sanitize_file_name(exact), exact);
  std::string longer = rep(cjk, 66) + ".png";  // 198 + 4
  EXPECT_EQ(sanitize_file_name(longer), rep(cjk, 65) + ".png");
  EXPECT_EQ(sanitize_file_name(rep(cjk, 70)), rep(cjk, 66));
}

}  // namespace
}  // namespace nuvra::local_files
