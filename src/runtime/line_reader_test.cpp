#include "runtime/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvra::rt {
namespace {

constexpr LineRules kCut{4, LongLine::Cut};
constexpr LineRules kRefuse{4, LongLine::Refuse};
constexpr LineRules kRefuseCountingLf{4, LongLine::Refuse, true};

// What the reader handed on: lines as they are, a refusal as "!" and the
// line's first four bytes (how far past the cap it has come depends on the
// reads), "." where the reading stopped.
std::vector<std::string> read_lines(const LineRules& rules, std::string_view input, std::size_t chunk) {
  std::vector<std::string> out;
  LineReader reader(
      rules,
      [&](std::string_view line) {
        out.emplace_back(line);
        return line != "q";
      },
      [&](std::string_view line) {
        out.push_back("!" + std::string(line.substr(0, 4)));
        return line.substr(0, 1) != "Q";
      });
  bool going = true;
  for (std::size_t i = 0; going && i < input.size(); i += chunk) going = reader.feed(input.substr(i, chunk));
  if (going) going = reader.finish();
  if (!going) out.emplace_back(".");
  return out;
}

// Under, at and over the cap, with and without a line feed at the end; each
// read one byte at a time, three at a time and whole, with the same lines.
TEST(LineReader, HoldsEachLineToItsCap) {
  using Lines = std::vector<std::string>;
  struct Case {
    LineRules rules;
    std::string input;
    Lines want;
  };
  const Case cases[] = {
      {kCut, "ab\nabcd\n\n", {"ab", "abcd", ""}},
      {kCut, "abcdef\nxy\n", {"abcd", "xy"}},
      {kCut, "ab", {"ab"}},
      {kCut, "abcdefg", {"abcd"}},
      {kCut, "a\xC3\xA9\xC3\xA9\nz", {"a\xC3\xA9", "z"}},  // no character cut in two
      {kCut, "ab\xC3\xA9\xC3\xA9\n", {"ab\xC3\xA9"}},
      {kCut, "", {}},
      {kRefuse, "abcd\nabcde\nxy\n", {"abcd", "!abcd", "xy"}},
      {kRefuse, "abcdefghijk\n\n", {"!abcd", ""}},
      {kRefuse, "abcd", {"abcd"}},
      {kRefuse, "abcde", {"!abcd"}},  // refused, and not handed on at the end
      {kRefuseCountingLf, "abc\nabcd\nxy\n", {"abc", "!abcd", "xy"}},
      {kRefuseCountingLf, "abcd", {"abcd"}},
      {kRefuseCountingLf, "abcde", {"!abcd"}},
      {kRefuse, "a\nq\nb\n", {"a", "q", "."}},  // a handler stops the reading
      {kRefuse, "a\nQQQQQ\nb\n", {"a", "!QQQQ", "."}},
      {kCut, "a\nq", {"a", "q", "."}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t(1), std::size_t(3), c.input.size() + 1}) {
      EXPECT_EQ(read_lines(c.rules, c.input, chunk), c.want) << c.input << " in reads of " << chunk;
    }
  }
}

// A refusal comes as the cap is passed, before the line's end arrives.
TEST(LineReader, RefusesALongLineBeforeItEnds) {
  std::vector<std::string> refused;
  LineReader reader(
      kRefuse, [](std::string_view) { return true; },
      [&](std::string_view line) {
        refused.emplace_back(line);
        return true;
      });
  EXPECT_TRUE(reader.feed("ab"));
  EXPECT_TRUE(reader.feed("cde"));
  EXPECT_EQ(refused, (std::vector<std::string>{"abcde"}));
  EXPECT_TRUE(reader.feed(std::string(100, 'x')));
  EXPECT_EQ(refused.size(), 1u);
}

}  // namespace
}  // namespace nuvra::rt
