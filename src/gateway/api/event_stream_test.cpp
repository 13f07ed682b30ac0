/*
 * Checks the event-stream parser against a table of short streams and the events they must give.
 * The table is run twice, once with each stream whole and once cut at each position, so that the
 * state kept between chunks is tested with the same expectations. Further tests aim at a CR LF
 * split between chunks, the place of a line end within an eight-byte word, and the exact limits on
 * line and data size.
 */
#include "gateway/api/event_stream.h"

#include <gtest/gtest.h>

namespace nuvra::gateway::api {
namespace {

using Events = std::vector<StreamEvent>;
using std::nullopt;
using namespace std::string_literals;

StreamEvent ev(std::string data, std::string type = "message", std::optional<std::string> id = nullopt) {
  return StreamEvent{std::move(type), std::move(data), std::move(id)};
}

// Feeds all chunks to the one parser, so unfinished lines and events carry over from chunk to
// chunk. It stops at the first failure, because a parser that failed is spent.
Events feed_all(EventStreamParser& p, const std::vector<std::string_view>& chunks) {
  Events all;
  for (auto c : chunks) {
    auto got = p.feed(c);
    EXPECT_TRUE(got.has_value());
    if (!got) break;
    all.insert(all.end(), got->begin(), got->end());
  }
  return all;
}

struct Case {
  const char* name;
  std::string stream;
  Events want;
};

// Built once and kept until the program ends, so the string views that the tests take of a stream
// stay valid.
const std::vector<Case>& cases() {
  // In "mixed endings", CR LF ends the first line and the lone LF is the blank line that delivers
  // "a"; then CR ends "data: b" and CR LF is its blank line. The stream holding a NUL needs the s
  // suffix, since a plain literal would end at the NUL when made into a string. An empty data line
  // still counts as data, so the value after it is joined with an LF and gives "\nb".
  static const std::vector<Case> c = {
      {"two data lines join with LF", "data: a\ndata: b\n\n", {ev("a\nb")}},
      {"event type", "event: update\ndata: 1\n\n", {ev("1", "update")}},
      {"empty event type is message", "event:\ndata: 1\n\n", {ev("1")}},
      {"id stays in force", "id: 7\ndata: x\n\ndata: y\n\n", {ev("x", "message", "7"), ev("y", "message", "7")}},
      {"empty id clears", "id: 7\ndata: x\n\nid\ndata: y\n\n", {ev("x", "message", "7"), ev("y")}},
      {"id with NUL ignored",
       "id: 7\ndata: x\n\nid: a\0b\ndata: y\n\n"s,
       {ev("x", "message", "7"), ev("y", "message", "7")}},
      {"id after data applies", "data: x\nid: 9\n\n", {ev("x", "message", "9")}},
      {"no space after colon", "data:x\n\n", {ev("x")}},
      {"only one space removed", "data:  x\n\n", {ev(" x")}},
      {"bare field name", "data\n\n", {ev("")}},
      {"comment", ": hello\n\n", {}},
      {"type resets at blank line", "event: a\n\ndata: z\n\n", {ev("z")}},
      {"CR endings", "data: a\r\rdata: b\r\r", {ev("a"), ev("b")}},
      {"CRLF endings", "data: a\r\n\r\ndata: b\r\n\r\n", {ev("a"), ev("b")}},
      {"mixed endings", "data: a\r\n\ndata: b\r\r\n", {ev("a"), ev("b")}},
      {"BOM on first line",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {ev("a")}},
      {"BOM on a later line stays in the name",
       "data: a\n\n\xEF\xBB\xBF"
       "data: b\n\n",
       {ev("a")}},
      {"BOM alone is an empty first line", "\xEF\xBB\xBF\ndata: a\n\n", {ev("a")}},
      {"unterminated last event dropped", "data: a\n\ndata: b\n", {ev("a")}},
      {"retry and unknown fields ignored", "retry: 10\nfoo: bar\ndata: a\n\n", {ev("a")}},
      {"blank after event only delivers nothing", "event: x\nid: 1\n\n\n", {}},
      {"invalid UTF-8 in value",
       "data: \xFF"
       "a\n\n",
       {ev("\xEF\xBF\xBD"
           "a")}},
      {"field name is case-sensitive", "Data: a\n\n", {}},
      {"empty data line then data", "data:\ndata: b\n\n", {ev("\nb")}},
  };
  return c;
}

TEST(EventStreamParser, Table) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EventStreamParser p;
    EXPECT_EQ(feed_all(p, {c.stream}), c.want);
  }
}

TEST(EventStreamParser, EverySplitGivesTheSameEvents) {
  for (const auto& c : cases()) {
    // The cut runs from 0 up to and including the size, so the first and last rounds also feed an
    // empty chunk, which must change nothing, not even a remembered CR.
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
      EventStreamParser p;
      std::string_view s = c.stream;
      EXPECT_EQ(feed_all(p, {s.substr(0, cut), s.substr(cut)}), c.want);
    }
    SCOPED_TRACE(std::string(c.name) + " byte by byte");
    EventStreamParser p;
    std::vector<std::string_view> bytes;
    // One byte per chunk makes each line pass through the parser's line buffer and splits each CR
    // LF.
    for (std::size_t i = 0; i < c.stream.size(); ++i) bytes.push_back(std::string_view(c.stream).substr(i, 1));
    EXPECT_EQ(feed_all(p, bytes), c.want);
  }
}

TEST(EventStreamParser, CrAtChunkEndThenLfIsOneLineEnd) {
  // The first CR ends "data: a" and the LF opening the next chunk is skipped as its other half.
  // The same happens after "data: b". The CR in the third chunk is then the blank line that
  // delivers "a\nb", and the last LF is skipped too.
  EventStreamParser p;
  // Two line ends would make "data: a" an event at once; one line end must not.
  EXPECT_EQ(feed_all(p, {"data: a\r", "\ndata: b\r", "\n\r", "\n"}), Events{ev("a\nb")});
}

TEST(EventStreamParser, ALineEndIsFoundWhereverItFallsInAWord) {
  // Line ends are looked for eight bytes at a time: every place in a word,
  // with values that hold a byte of 0x80 or more, for each kind of end.
  for (const char* end : {"\n", "\r", "\r\n"}) {
    // The search starts anew at each line, and "data: " takes six bytes, so for n = 2 the line end
    // is the first byte of the second word. Twenty lengths cover each place in a word more than
    // once.
    for (std::size_t n = 0; n < 20; ++n) {
      // Every third length adds a two-byte character, which puts bytes with the high bit set just
      // before the line end.
      const std::string value = std::string(n, 'x') + (n % 3 == 1 ? "\xc3\xa9" : "");
      const std::string stream =
          "data: " + value + end + "id: " + std::to_string(n) + end + end + "data: z" + end + end;
      EventStreamParser p;
      EXPECT_EQ(feed_all(p, {stream}),
                (Events{ev(value, "message", std::to_string(n)), ev("z", "message", std::to_string(n))}))
          << n;
    }
  }
}

TEST(EventStreamParser, EventsOfAChunkComeInOrder) {
  EventStreamParser p;
  auto got = p.feed("data: 1\n\ndata: 2\n\nevent: e\ndata: 3\n\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Events{ev("1"), ev("2"), ev("3", "e")}));
}

TEST(EventStreamParser, LineBound) {
  const std::size_t max = EventStreamParser::kMaxLineBytes;
  {
    EventStreamParser p;  // exactly the bound, in pieces, passes
    // "data: " is six bytes, so this line is exactly 4,194,304 bytes long, the largest that
    // passes.
    std::string line = "data: " + std::string(max - 6, 'x');
    ASSERT_TRUE(p.feed(std::string_view(line).substr(0, 1000)));
    ASSERT_TRUE(p.feed(std::string_view(line).substr(1000)));
    // The first LF ends the long line and the second is the blank line that delivers the event.
    auto got = p.feed("\n\n");
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].data.size(), max - 6);
  }
  {
    EventStreamParser p;  // one byte more fails before the line is complete
    EXPECT_TRUE(p.feed(std::string(max, 'x')));
    // The bytes held from the chunk before count towards the bound, so this single byte fails
    // without any line end having been seen.
    EXPECT_FALSE(p.feed("x"));
  }
  {
    EventStreamParser p;  // and in one complete chunk, with the events before it lost
    EXPECT_FALSE(p.feed("data: a\n\n" + std::string(max + 1, 'x') + "\n"));
  }
  {
    EventStreamParser p;  // the bound counts a byte-order mark
    // Three bytes of mark and max - 2 of text make max + 1. The length is checked before the mark
    // is removed.
    EXPECT_FALSE(p.feed("\xEF\xBB\xBF" + std::string(max - 2, 'x') + "\n"));
  }
}

TEST(EventStreamParser, DataBound) {
  // Data so far (earlier LFs included) plus the new value must stay below
  // 8 MiB; the LF the new line adds is not counted.
  const std::string a(2796202, 'x');
  // Three lines are needed: two ASCII data lines within the line bound cannot reach 8 MiB
  // together. Each line here stays below 4 MiB, so only the data bound can fail.
  auto stream = [&](std::size_t last) {
    return "data: " + a + "\ndata: " + a + "\ndata: " + std::string(last, 'y') + "\n\n";
  };
  {
    EventStreamParser p;  // 2 * 2796202 + 1 + 2796202 = 8,388,607: passes
    auto got = p.feed(stream(2796202));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    // The two joining LFs bring the delivered data to 8,388,608 bytes, equal to kMaxDataBytes,
    // because the last LF is added after the check.
    EXPECT_EQ((*got)[0].data.size(), 3 * a.size() + 2);
  }
  {
    EventStreamParser p;  // one more byte reaches 8,388,608: fails
    EXPECT_FALSE(p.feed(stream(2796203)));
  }
}

}  // namespace
}  // namespace nuvra::gateway::api
