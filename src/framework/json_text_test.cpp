/*
 * Checks the direct JSON writers against text from nlohmann's own dump, so the expected escapes
 * are mostly computed rather than spelled out. Further tests follow such text through a Channel,
 * singly and in batches, to sinks that take text, parsed values or whole batches. The last group
 * covers sorted output and the length count, with literal expectations where member order or
 * replacement bytes matter.
 */
#include "framework/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "framework/invoke.h"
#include "platform/bridge.h"
#include "runtime/text.h"

namespace nuvra::fw {
namespace {

// The reference text. The replace handler is needed because dump's default throws on invalid
// UTF-8, which many cases contain on purpose.
std::string dumped(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

TEST(JsonTextWriter, StringsAreWrittenAsTheGeneralSerialiserWritesThem) {
  // Cases with an embedded NUL give their length explicitly; built from a bare literal, the string
  // would stop at the NUL. The cases with invalid bytes reach the branch that hands the rest of
  // the string to the general serialiser.
  const std::vector<std::string> cases = {
      "",
      "plain ascii / slash",
      "quote \" and backslash \\",
      "\b\f\n\r\t",
      std::string("\x00\x01\x1f\x7f", 4),
      "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAC",  // two-, three- and four-byte sequences
      "\xE2\x80\xA8\xE2\x80\xA9",                               // line separators stay as they are
      "lone \x80 continuation",
      "\xC3",                    // cut off at the end
      "\xC3(",                   // cut off before ASCII
      "\xE6\x97",                // three-byte sequence cut short
      "\xC0\xAF overlong",       // overlong slash
      "\xED\xA0\x80 surrogate",  // a UTF-16 surrogate
      "\xF4\x90\x80\x80 above U+10FFFF",
      "\xF5\xFF\xFE",
      "ok \xE6\x97\xA5 then \xFF then \"q\" \n and \xF0\x9F\x8E",  // valid, then invalid mid-way
  };
  for (const auto& s : cases) {
    std::string out;
    append_json_string(out, s);
    EXPECT_EQ(out, dumped(Json(s))) << testing::PrintToString(s);
  }
}

// A body written straight from its bytes equals the text of the value made
// from its lossy decoding, byte for byte, and its length is told exactly.
TEST(JsonTextWriter, LossyStringsEqualTheDecodedTextsDump) {
  const std::vector<std::string> cases = {
      "",
      "plain {\"json\":[1,2]} \\ /",
      std::string("nul \x00 and \x01\x07\x1b\x1f \x7f", 17),
      "\b\f\n\r\t",
      "\xE2\x80\xA8 line and paragraph \xE2\x80\xA9 separators",
      "caf\xC3\xA9 \xF0\x9F\x8E\xAC",
      std::string(5, '\xFF'),
      "\xFF\xFE\xFD mixed \xFF",
      "\xF0\x9F\x8E",          // one maximal subpart: one U+FFFD
      "\xE6\x97(",             // cut short before ASCII
      "\xC0\xAF\xED\xA0\x80",  // overlong, surrogate: one U+FFFD a byte
      "\xF4\x90\x80\x80 \xF5",
      "\x80\x80 lone continuations, then \"quoted\" \xC3",
  };
  for (const auto& s : cases) {
    // Starting with "x" shows that the writer appends and does not overwrite; the size check takes
    // that one byte off again. For E6 97 followed by "(" the string is two quotes, a three-byte
    // U+FFFD and the parenthesis, so 6 bytes.
    std::string out = "x";
    append_json_string_lossy(out, s);
    EXPECT_EQ(out, "x" + dumped(Json(rt::utf8_lossy(s)))) << testing::PrintToString(s);
    EXPECT_EQ(json_string_lossy_size(s), out.size() - 1) << testing::PrintToString(s);
  }
}

TEST(JsonTextWriter, NumbersAndObjectsMatchDump) {
  // The two limits give the longest texts, and the minimum has no positive counterpart in 64 bits,
  // so a writer that merely flipped the sign would fail here.
  for (std::int64_t v : {std::int64_t(0), std::int64_t(-1), std::int64_t(42), std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max()}) {
    std::string out;
    append_json_int(out, v);
    EXPECT_EQ(out, dumped(Json(v)));
  }
  std::string u;
  append_json_uint(u, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(u, dumped(Json(std::numeric_limits<std::uint64_t>::max())));

  std::string out;
  JsonObjectText o(out);
  o.string("event", "a\"b").string("data", "x\ny").null("id").boolean("ok", false).integer("n", -7);
  // "z" stands before "a" to show that a nested value keeps the order it holds; nothing is sorted
  // on this path.
  o.value("rest", Json{{"z", 1.5}, {"a", nullptr}});
  o.close();
  // Filled in the same order as the writer's calls, because the comparison is of text and a
  // different member order would fail it.
  Json j = Json::object();
  j["event"] = "a\"b";
  j["data"] = "x\ny";
  j["id"] = nullptr;
  j["ok"] = false;
  j["n"] = -7;
  j["rest"] = Json{{"z", 1.5}, {"a", nullptr}};
  EXPECT_EQ(out, dumped(j));  // members in the order written
}

TEST(JsonTextWriter, ChannelMessagesReachSinksAsTextOrValue) {
  std::vector<std::string> texts;
  Channel text_sink([&](platform::ChannelMessage m) {
    texts.push_back(std::move(m).take_text());
    return true;
  });
  // The lone 0xFF has to arrive as EF BF BD, and "b" still ahead of "a".
  EXPECT_TRUE(text_sink.send(Json{{"b", 1}, {"a", "\xFF"}}));
  EXPECT_TRUE(text_sink.send_text(R"({"b":1})"));
  EXPECT_EQ(texts, (std::vector<std::string>{"{\"b\":1,\"a\":\"\xEF\xBF\xBD\"}", R"({"b":1})"}));

  std::vector<Json> values;  // a sink that wants values gets the text parsed
  Channel value_sink([&](Json m) {
    values.push_back(std::move(m));
    return true;
  });
  EXPECT_TRUE(value_sink.send_text(R"({"event":"message","data":"1","id":null})"));
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].dump(), R"({"event":"message","data":"1","id":null})");
}

TEST(JsonTextWriter, BatchesReachSinksWholeOrMessageByMessage) {
  platform::ChannelBatch batch;
  for (const char* m : {R"({"n":0})", R"("")", R"({"n":2})"}) {
    // Text is appended first and end_message then marks where that message stops, so each message
    // needs its own call.
    batch.text() += m;
    batch.end_message();
  }
  ASSERT_EQ(batch.size(), 3u);
  // The second message is an empty JSON string, two quote characters, not a message of no text.
  EXPECT_EQ(batch[1], R"("")");

  std::vector<std::string> one_by_one;
  Channel plain([&](platform::ChannelMessage m) {
    one_by_one.push_back(std::move(m).take_text());
    // The message is stored before the size is tested, so the second one is recorded although it
    // is refused (2 < 2 is false), and the third is never offered.
    return one_by_one.size() < 2;  // the page goes away after the second
  });
  EXPECT_FALSE(plain.send_batch(batch));
  EXPECT_EQ(one_by_one, (std::vector<std::string>{R"({"n":0})", R"("")"})) << "stops at the first refused";

  std::vector<std::string> whole;
  int ones = 0;
  // The comma expression counts the call and still returns true. This sink has a batch handler as
  // well, so `ones` staying 0 proves that messages were not also sent singly.
  Channel batched(platform::ChannelSink([&](platform::ChannelMessage) { return ++ones, true; },
                                        [&](const platform::ChannelBatch& b) {
                                          // The texts are copied into `whole`, which is read again
                                          // after the batch has been cleared.
                                          for (std::size_t i = 0; i < b.size(); ++i) whole.emplace_back(b[i]);
                                          return true;
                                        }));
  EXPECT_TRUE(batched.send_batch(batch));
  EXPECT_EQ(whole, (std::vector<std::string>{R"({"n":0})", R"("")", R"({"n":2})"}));
  EXPECT_EQ(ones, 0);

  batch.clear();
  EXPECT_TRUE(batched.send_batch(batch)) << "an empty batch sends nothing";
  EXPECT_EQ(whole.size(), 3u);
  // A channel without a sink reports false even for an empty batch, unlike the connected one
  // above.
  EXPECT_FALSE(Channel().send_batch(batch));
}

TEST(SortedJsonText, SortedCompactAtEveryDepth) {
  const std::vector<Json> values = {
      Json::parse(R"({"b":1,"a":{"z":[{"y":1,"x":"\u00e9\n"}],"B":null},"":true,"\u00e9":2.5,"c":-3})"),
      Json::array(),
      Json::object(),
      Json("plain"),
      Json(nullptr),
      Json::parse(R"([1,{"b":2,"a":3}])"),
  };
  for (const auto& v : values) {
    std::string out = "x";
    append_sorted_json(out, v);
    // The sorted specialisation of nlohmann::json writes the reference text.
    EXPECT_EQ(out, "x" + nlohmann::json(v).dump()) << v.dump();
    // dump() keeps the held order while the text above is sorted; both have the same length.
    EXPECT_EQ(compact_json_size(v), v.dump().size()) << v.dump();
  }
}

TEST(SortedJsonText, InvalidUtf8IsReplaced) {
  Json v = {{"k", std::string("a\xff")}};
  std::string out;
  append_sorted_json(out, v);
  EXPECT_EQ(out, "{\"k\":\"a\xef\xbf\xbd\"}");
  // The bad byte counts as the three bytes of its replacement: 12 in all, against 10 for the raw
  // input.
  EXPECT_EQ(compact_json_size(v), out.size());
}

TEST(SortedJsonText, ObjectMembersInByteOrderAtEveryDepth) {
  auto body = Json::parse(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"B":null},"é":0,"Z":false})");
  // Byte order puts "Z" (5A) before "a" (61) and "b" (62), with "é" (C3 A9) last; inside "a", "B"
  // precedes "z".
  EXPECT_EQ(sorted_json_text(body),
            "{\"Z\":false,\"a\":{\"B\":null,\"z\":[{\"x\":2,\"y\":1}]},\"b\":1,\"\xC3\xA9\":0}");
  EXPECT_EQ(sorted_json_text(Json(false)), "false");
  // The repeated name is settled at parsing, where the last value wins, so the writer sees one
  // member.
  EXPECT_EQ(sorted_json_text(Json::parse(R"({"k":1,"k":2})")), R"({"k":2})");
}

}  // namespace
}  // namespace nuvra::fw
