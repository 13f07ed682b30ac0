/*
 * Runs the block splitter over a table of texts, whole and cut in two, and checks the bound on an
 * open block. push_all uses a new splitter per call, so no text carries over between cases.
 */
#include "gateway/api/stream_data_lines.h"

#include <gtest/gtest.h>

namespace nuvra::gateway::api {
namespace {

using Lines = std::vector<std::string>;

Lines push_all(const std::vector<std::string>& pieces) {
  DataLineSplitter s;
  Lines out;
  for (const auto& p : pieces) EXPECT_TRUE(s.push(p, out));
  return out;
}

TEST(DataLineSplitter, Table) {
  struct Case {
    const char* name;
    std::string text;
    Lines want;
  } cases[] = {
      {"unclosed last block never sent", "data: a\n\ndata: b\n", {"a"}},
      {"CRLF line then LF blank ends a block", "data: a\r\n\n", {"a"}},
      {"CRLF CRLF does not end a block", "data: a\r\n\r\n", {}},
      {"two data lines, two messages", "data: a\ndata: b\n\n", {"a", "b"}},
      {"no blank after colon ignored", "data:x\n\n", {}},
      {"empty payload", "data: \n\n", {""}},
      {"two blanks keep one", "data:  x\n\n", {" x"}},
      {"other fields ignored", "event: e\nid: 1\n: c\ndata: z\n\n", {"z"}},
      {"lone CR stays in the line", "data: a\rb\n\n", {"a\rb"}},
      {"three LFs", "data: a\n\n\ndata: b\n\n", {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(push_all({c.text}), c.want);
    // Cuts at 0 and at the full size add an empty piece; a cut between the two LFs tests that a
    // separator is found across pushes.
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      EXPECT_EQ(push_all({c.text.substr(0, cut), c.text.substr(cut)}), c.want) << "cut at " << cut;
    }
  }
}

TEST(DataLineSplitter, BoundsTheOpenBlock) {
  DataLineSplitter s;
  Lines out;
  // With no "\n\n" in the text nothing leaves the buffer: exactly the bound passes, and one byte
  // more fails.
  EXPECT_TRUE(s.push(std::string(DataLineSplitter::kMaxBlockBytes, 'x'), out));
  EXPECT_FALSE(s.push("x", out));
}

}  // namespace
}  // namespace nuvra::gateway::api
