/*
 * Checks read_json and read_top_level_scalar mostly through tables: a text, the options it is read
 * with, and the value or error it must give. Small generators build texts too long or too deep to
 * write out, and `dumped` turns a result of either sort into one string to compare. Two tests take
 * their expected values from nlohmann's own parser, so the reader is held to the library's
 * behaviour and not to a copied list. The option structs hold plain pointers to places and to
 * vectors that receive names, so those locals must outlive the read.
 */
#include "runtime/json_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nuvra::rt {
namespace {

// Depth 2 gives `[[]]`. Depth 0 gives an empty text, which is not JSON, so callers pass at least
// 1.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Depth 2 gives `{"a":{"a":0}}`: the innermost 0 opens nothing, so exactly `depth` objects are
// open at once, which lets 512 and 513 sit on either side of the limit.
std::string nested_objects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
  s += "0";
  s += std::string(depth, '}');
  return s;
}

// {"k0":0,"k1":1,...} with `extra` appended before the closing brace.
std::string many_members(std::size_t n, const std::string& extra = {}) {
  // `extra` goes in as it stands and must bring its own leading comma, so it needs n of at least
  // 1: n = 2 with `,"x":1` gives `{"k0":0,"k1":1,"x":1}`.
  std::string s = "{";
  for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return s + extra + "}";
}

// One string for both outcomes lets a table hold values and errors in the same column. Json keeps
// member order, so comparing dumps checks the order too, which the tests of repeated names rely
// on.
std::string dumped(const Expected<Json, JsonReadError>& r) { return r ? r->dump() : "error: " + r.error().text(); }

// Offsets count from 0 and point at the byte that could not be read: in `{"a":1} x` that is the x
// at 8, while the cut-off `{"a":1` stops at its end, 6. With the limit of 8 bytes, `[1,2,3]` (7)
// passes and `[1,2,3,4]` (9) does not. Strict reading compares names within one object only, so
// "a" in two sibling objects is accepted.
TEST(JsonReader, ReadsValuesInOrderAndRefusesWhatBreaksTheLimits) {
  JsonReadOptions small;
  small.max_bytes = 8;
  JsonReadOptions strict;
  strict.refuse_duplicates = true;
  const JsonReadOptions plain;
  struct Case {
    std::string text;
    const JsonReadOptions* options;
    std::string expected;
  } cases[] = {
      {R"({"b":1,"a":[true,null,-2,1.5,"x"]})", &plain, R"({"b":1,"a":[true,null,-2,1.5,"x"]})"},
      {R"( "only" )", &plain, R"("only")"},
      {R"({"a":1,"b":2,"a":3})", &plain, R"({"a":3,"b":2})"},
      {R"({"a":{"b":1,"b":{"c":2}},"a":[]})", &plain, R"({"a":[]})"},
      {R"({"a":1,"b":2,"a":3})", &strict, R"(error: JSON member "a" given twice)"},
      {R"([{"x":{"y":1,"y":1}}])", &strict, R"(error: JSON member "y" given twice)"},
      {R"({"x":{"a":1},"y":{"a":1}})", &strict, R"({"x":{"a":1},"y":{"a":1}})"},
      {"{\"" + std::string(100, 'n') + "\":1,\"" + std::string(100, 'n') + "\":2}", &strict,
       "error: JSON member \"" + std::string(32, 'n') + "\u2026\" given twice"},
      {nested_arrays(512), &plain, nested_arrays(512)},
      {nested_objects(512), &plain, nested_objects(512)},
      {nested_arrays(513), &plain, "error: JSON nested deeper than 512 levels"},
      {"{\"x\":" + nested_arrays(100000) + "}", &plain, "error: JSON nested deeper than 512 levels"},
      {nested_objects(100000), &plain, "error: JSON nested deeper than 512 levels"},
      {"[1,2,3]", &small, "[1,2,3]"},
      {"[1,2,3,4]", &small, "error: JSON text larger than 8 bytes"},
      {R"({"a":1} x)", &plain, "error: invalid JSON at byte 8"},
      {R"({"a":1)", &plain, "error: invalid JSON at byte 6"},
      {R"([1] // no comments)", &plain, "error: invalid JSON at byte 4"},
      {"\"\xff\"", &plain, "error: invalid JSON at byte 1"},
      {"[1e400]", &plain, "error: invalid JSON at byte 5"},
      {"", &plain, "error: invalid JSON at byte 0"},
  };
  // Some texts run to hundreds of thousands of bytes, so a failure prints only the start.
  for (const auto& c : cases) EXPECT_EQ(dumped(read_json(c.text, *c.options)), c.expected) << c.text.substr(0, 80);
}

// What nlohmann's strict parser makes of each text: the reader must give
// the same value, of the same number types, or refuse at the same byte.
TEST(JsonReader, ReadsNumbersStringsAndErrorsAsNlohmannDoes) {
  // clang-format off
  const std::string texts[] = {
      "0", "-0", "7", "-7", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "1.5", "-0.0", "1e3", "1E+3", "2.5e-3", "1e-400", "123456789012345678901234567890",
      "[1e308,-1e308,4.9e-324]", std::string(400, '9'), "1e400", "-", "-x", "01", "1.", "1.e3", "1e", "1e+", ".5",
      "+1", "0x10", "[1,]", "[,1]", "{\"a\"}", "{\"a\":}", "{\"a\" 1}", "{1:2}", "{\"a\":1,}", "[1 2]", "[1 \"abc\"]",
      "nul", "nulx", "truex", "[true,false,null]", "\"\\u00e9\\u20ac\\ud83d\\ude00\"", "\"\\ud83d\"", "\"\\ud83dx\"",
      "\"\\ud83d\\x\"", "\"\\ud83d\\u0041\"", "\"\\ude00\"", "\"\\u12\"", "\"\\u12g4\"", "\"\\q\"", "\"a\\\"b\\\\c\\/\"",
      "\"\\b\\f\\n\\r\\t\\u0000\"", "\"tab\there\"", "\"\x7f\"", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
      "\"\xc3\"", "\"\xc3\x28\"", "\"\xc0\x80\"", "\"\xe0\x80\x80\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"",
      "\"\xf5\x80\x80\x80\"", "\"\x80\"", "\"unterminated", "\xef\xbb\xbf[1]", "\xef\xbb[1]", "\xef[1]",
      " \t\r\n[ 1 , { \"a\" : [ ] } ] \n", "[1]]", "{\"a\":1}}", "[\"a\"\"b\"]", "\x01", "[\"" + std::string(40, 'x') +
      "\xff\"]", "{\"long string with escapes at the end of a run\\n\":\"" + std::string(100, 'y') + "\\t\"}",
  };
  // clang-format on
  for (const auto& t : texts) {
    // Stays empty when nlohmann accepts the text; otherwise holds the byte, counted from 0, at
    // which the reader must stop too.
    std::optional<std::size_t> nlohmann_error;
    Json expected;
    try {
      expected = Json::parse(t);
    } catch (const Json::parse_error& e) {
      // nlohmann counts the bytes read, the offending one included, so the offset is one less:
      // `[,1]` fails with byte 2, offset 1. The test for 0 keeps the unsigned subtraction from
      // wrapping.
      nlohmann_error = e.byte ? e.byte - 1 : 0;
    } catch (const Json::out_of_range&) {
      // This exception carries no byte position. The offset holds only because the texts here that
      // overflow are a bare number and nothing else; one such as `[1e400]` added to the list would
      // need another rule.
      nlohmann_error = t.size() - 1;  // a number too large for a double, at its last digit
    }
    auto r = read_json(t);
    if (nlohmann_error) {
      ASSERT_FALSE(r) << t;
      EXPECT_EQ(r.error().kind, JsonReadError::Kind::Syntax) << t;
      EXPECT_EQ(r.error().offset, *nlohmann_error) << t;
      // `expected` was never assigned for a refused text, so the comparisons below would mean
      // nothing.
      continue;
    }
    ASSERT_TRUE(r) << t << ": " << r.error().text();
    EXPECT_EQ(*r, expected) << t;
    // Equality compares numbers across types, so 1 equals 1.0; only the type tells an integer from
    // a double.
    EXPECT_EQ(r->type(), expected.type()) << t;
    // Catches what both checks above let through: -0.0 and 0.0 are equal and both doubles, but
    // dump differently.
    EXPECT_EQ(r->dump(), expected.dump()) << t;
  }
}

// Where the reader departs from nlohmann's: it takes a NUL byte for the end
// of the text, which would let anything follow a value.
TEST(JsonReader, RefusesANulByteAfterTheValue) {
  // The explicit lengths are needed, since a string built from the literal alone would end at the
  // NUL. Here 7 bytes, the NUL and 7 more make 15, and the NUL stands at byte 7.
  EXPECT_EQ(dumped(read_json(std::string("{\"a\":1}\0{\"b\":2}", 15))), "error: invalid JSON at byte 7");
  EXPECT_EQ(dumped(read_json(std::string("[1,\0]", 5))), "error: invalid JSON at byte 3");
  EXPECT_EQ(dumped(read_json(std::string("\"a\0\"", 4))), "error: invalid JSON at byte 2");
}

TEST(JsonReader, NamesGivenAgainAreFoundAmongManyMembers) {
  // Past the first few members names are looked up through the index.
  auto r = read_json(many_members(100000, ",\"k5\":\"again\",\"k99999\":true,\"new\":1"));
  ASSERT_TRUE(r) << r.error().text();
  // Two of the three appended names exist already and only replace values, so just "new" adds to
  // the 100000.
  ASSERT_EQ(r->size(), 100001u);
  EXPECT_EQ((*r)["k5"], "again");
  EXPECT_EQ((*r)["k99999"], true);
  // The object's underlying container keeps members in sequence, so positions can be checked
  // directly; lookup by name would not show a member that had moved.
  const auto& members = r->get_ref<const Json::object_t&>();
  EXPECT_EQ(members.front().first, "k0");
  EXPECT_EQ(members.back().first, "new");
  EXPECT_EQ((members.begin() + 5)->first, "k5") << "a repeated name keeps its first place";

  JsonReadOptions strict;
  strict.refuse_duplicates = true;
  EXPECT_EQ(dumped(read_json(many_members(100000, ",\"k77777\":0"), strict)),
            R"(error: JSON member "k77777" given twice)");
  // The counterpart of the refusal above: no two of 100000 distinct names may be taken for the
  // same one.
  EXPECT_TRUE(read_json(many_members(100000), strict));

  std::vector<std::string> repeated;
  JsonReadOptions noted;
  noted.repeated_top_level = &repeated;
  ASSERT_TRUE(read_json(R"({"a":1,"b":{"c":1,"c":2},"a":2,"a":3,"b":0})", noted));
  EXPECT_EQ(repeated, (std::vector<std::string>{"a", "a", "b"})) << "top level only, once per repetition";
}

// Objects hold their first members apart and move them over when they close
// or outgrow that room; either way nothing moves out of order or is lost,
// and a name given again keeps its first place on either side. Reads on one
// thread share that room.
TEST(JsonReader, LongContainersKeepTheirOrderAcrossTheirFirstValues) {
  // Every third element, from the first, is an array with an object inside, so containers open and
  // close while the outer one is partly filled: n = 3 gives `[[0,{"e":"x"}],1,2]`.
  auto elements = [](std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i)
      s += (i ? "," : "") + (i % 3 ? std::to_string(i) : "[" + std::to_string(i) + ",{\"e\":\"x\"}]");
    return s + "]";
  };
  std::vector<std::string> texts;
  for (std::size_t n : {1, 63, 64, 65, 129, 300}) {
    // Repeats the first name and the last numbered one, with a long array between them. For n = 1
    // both are k0, and the final `{}` counts.
    texts.push_back(
        many_members(n, ",\"k0\":\"again\",\"late\":" + elements(n) + ",\"k" + std::to_string(n - 1) + "\":{}"));
    // The second "a" replaces a whole object already read, yet must stay ahead of "b".
    texts.push_back("{\"a\":" + many_members(n, ",\"k0\":[1]") + ",\"b\":" + elements(n) + ",\"a\":" + many_members(n) +
                    "}");
    texts.push_back("[" + many_members(n) + "," + elements(n) + "," + many_members(n / 2 + 1) + "]");
    // Arrays within arrays down past the levels whose buffers are kept.
    std::string deep;
    // Levels alternate between 2 and n elements, so short and long arrays are open at the same
    // time; the 24 brackets opened here are closed after the innermost object.
    for (int d = 0; d < 24; ++d) deep += "[" + elements(d % 2 ? n : 2) + ",";
    texts.push_back(deep + "{\"end\":[]}" + std::string(24, ']'));
  }
  for (const auto& t : texts) {
    auto r = read_json(t);
    ASSERT_TRUE(r) << r.error().text();
    // The dump of nlohmann's own value is the reference, so a lost, moved or doubled element
    // shows.
    EXPECT_EQ(r->dump(), Json::parse(t).dump()) << t.substr(0, 80);
  }

  const CallByteArrays at_top{};
  JsonReadOptions o;
  o.byte_arrays = &at_top;
  for (std::size_t n : {63, 64, 65, 300}) {
    std::string bytes, numbers;
    for (std::size_t i = 0; i < n; ++i) bytes += (i ? "," : "") + std::to_string(i % 256);
    // The 256 comes after n valid bytes, so reading as bytes has to be given up midway: the n
    // already taken must reappear as numbers, ahead of the 256 and the n that follow.
    numbers = bytes + ",256," + bytes;
    auto r = read_json("{\"bytes\":[" + numbers + "]}", o);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->dump(), Json::parse("{\"bytes\":[" + numbers + "]}").dump()) << n << " bytes, then not a byte";
  }
}

// Only the argument itself turns binary: a "bytes" member deeper inside an argument, or outside
// `args` when that is named, stays an array. An empty array counts as bytes. When the name is
// repeated the last value decides, so `[1]` followed by `[2,"x"]` leaves an array.
TEST(JsonReader, ByteArraysOfACallAreReadAsBytes) {
  const CallByteArrays at_top{};
  const CallByteArrays under_args{"args"};
  struct Case {
    std::string text;
    const CallByteArrays* places;
    std::string expected;  // binary values dump as {"bytes":[…],"subtype":null}
  } cases[] = {
      {R"({"bytes":[0,255,7],"other":[1,2],"bytes2":[3]})", &at_top,
       R"({"bytes":{"bytes":[0,255,7],"subtype":null},"other":[1,2],"bytes2":[3]})"},
      {R"({"bytes":[]})", &at_top, R"({"bytes":{"bytes":[],"subtype":null}})"},
      {R"(["name",[1,2],{"bytes":[3]}])", &at_top, R"(["name",{"bytes":[1,2],"subtype":null},{"bytes":[3]}])"},
      // Anything but an integer 0..255 leaves an array, elements as given.
      {R"({"bytes":[1,256]})", &at_top, R"({"bytes":[1,256]})"},
      {R"({"bytes":[1,-0,2]})", &at_top, R"({"bytes":[1,0,2]})"},
      {R"({"bytes":[1,"x",2]})", &at_top, R"({"bytes":[1,"x",2]})"},
      {R"({"bytes":[1,[2],{"a":3}]})", &at_top, R"({"bytes":[1,[2],{"a":3}]})"},
      {R"({"bytes":[1.0]})", &at_top, R"({"bytes":[1.0]})"},
      {R"({"bytes":[1],"bytes":[2,"x"]})", &at_top, R"({"bytes":[2,"x"]})"},
      {R"({"call":1,"bytes":[1],"args":{"bytes":[2],"x":{"bytes":[3]}}})", &under_args,
       R"({"call":1,"bytes":[1],"args":{"bytes":{"bytes":[2],"subtype":null},"x":{"bytes":[3]}}})"},
      {R"({"args":["n",[4]]})", &under_args, R"({"args":["n",{"bytes":[4],"subtype":null}]})"},
      {R"([{"args":{"bytes":[1]}}])", &under_args, R"([{"args":{"bytes":[1]}}])"},
  };
  for (const auto& c : cases) {
    JsonReadOptions o;
    o.byte_arrays = c.places;
    EXPECT_EQ(dumped(read_json(c.text, o)), c.expected) << c.text;
  }
  // Without the option nothing is bytes.
  EXPECT_EQ(dumped(read_json(R"({"bytes":[1]})")), R"({"bytes":[1]})");
}

// A note pairs the argument with the repeated name, not with the path to it: "c" repeated inside
// t's member "b" is noted as (t, c), and once although it is given three times. For s2, where x
// and y both repeat, only x is noted. Arguments given as an array have no names and yield no
// notes.
TEST(JsonReader, NamesGivenAgainInsideAnArgumentAreNoted) {
  using Notes = std::vector<std::pair<std::string, std::string>>;
  const CallByteArrays at_top{};
  const CallByteArrays under_args{"args"};
  struct Case {
    std::string text;
    const CallByteArrays* places;
    Notes expected;
  } cases[] = {
      {R"({"s":{"a":1,"a":2},"t":{"b":{"c":1,"c":2,"c":3}},"u":{"d":1}})", &at_top, {{"s", "a"}, {"t", "c"}}},
      {R"({"s":[{"a":1,"a":2}],"s2":{"x":1,"y":2,"x":3,"y":4}})", &at_top, {{"s", "a"}, {"s2", "x"}}},
      // A repeated argument is the call's own rule (the last value counts).
      {R"({"s":{"a":1},"s":{"a":2}})", &at_top, {}},
      {R"({"call":1,"x":{"a":1,"a":2},"args":{"s":{"a":1,"a":2}}})", &under_args, {{"s", "a"}}},
      {R"(["n",{"a":1,"a":2}])", &at_top, {}},
  };
  for (const auto& c : cases) {
    Notes notes;
    JsonReadOptions o;
    o.byte_arrays = c.places;
    o.repeated_in_arguments = &notes;
    // Duplicates are not refused here, so the text must still read successfully while the names
    // are noted.
    ASSERT_TRUE(read_json(c.text, o)) << c.text;
    EXPECT_EQ(notes, c.expected) << c.text;
  }
}

TEST(JsonReader, ATopLevelScalarIsReadFromBrokenText) {
  struct Case {
    std::string text;
    // A JSON null that was found is a filled optional holding null, distinct from nullopt, which
    // means no usable scalar.
    std::optional<Json> expected;
  } cases[] = {
      {R"({"call":7,"cmd":"x","args":{"title":"a")", Json(7)},
      {"{\"call\":\"id\",\"args\":" + nested_arrays(100000) + "}", Json("id")},
      {"{\"args\":" + nested_arrays(100000) + ",\"call\":3}", Json(3)},
      {R"({"cmd":"x","call":null} trailing)", Json(nullptr)},
      {R"({"call":1, oops)", Json(1)},
      {R"({"call":12)", std::nullopt},  // cut off: the number may go on
      {R"({"call":"ab)", std::nullopt},
      {R"({"args":{"call":1}})", std::nullopt},
      {R"({"call":{"a":1}})", std::nullopt},
      {R"({"call":[1]})", std::nullopt},
      {R"([{"call":1}])", std::nullopt},
      {R"("call")", std::nullopt},
      {R"({"a":1 "call":2})", std::nullopt},
  };
  // The nested texts go far past the depth limit of read_json, both before and after "call", and
  // must not keep its value from being found.
  for (const auto& c : cases) EXPECT_EQ(read_top_level_scalar(c.text, "call"), c.expected) << c.text.substr(0, 60);
}

}  // namespace
}  // namespace nuvra::rt
