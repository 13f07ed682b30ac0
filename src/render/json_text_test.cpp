/*
 * Checks the sorted writer against nlohmann's own sorted output, and the size count against the
 * length of a real dump.
 */
#include "render/json_text.h"

#include <gtest/gtest.h>

namespace nuvra::render {
namespace {

using fw::Json;

TEST(JsonText, SortedCompactAtEveryDepth) {
  const std::vector<Json> values = {
      Json::parse(R"({"b":1,"a":{"z":[{"y":1,"x":"\u00e9\n"}],"B":null},"":true,"\u00e9":2.5,"c":-3})"),
      Json::array(),
      Json::object(),
      Json("plain"),
      Json(nullptr),
      Json::parse(R"([1,{"b":2,"a":3}])"),
  };
  for (const auto& v : values) {
    // The leading "x" shows that the text is appended and what was there is kept.
    std::string out = "x";
    append_sorted_json(out, v);
    // The sorted specialisation of nlohmann::json writes the reference text.
    EXPECT_EQ(out, "x" + nlohmann::json(v).dump()) << v.dump();
    EXPECT_EQ(compact_json_size(v), v.dump().size()) << v.dump();
  }
}

TEST(JsonText, InvalidUtf8IsReplaced) {
  Json v = {{"k", std::string("a\xff")}};
  std::string out;
  append_sorted_json(out, v);
  EXPECT_EQ(out, "{\"k\":\"a\xef\xbf\xbd\"}");
  // The single bad byte becomes three, so both ways of reaching the size give 12.
  EXPECT_EQ(compact_json_size(v), out.size());
}

}  // namespace
}  // namespace nuvra::render
