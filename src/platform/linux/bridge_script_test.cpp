#include "platform/linux/bridge_script.h"

#include <gtest/gtest.h>

namespace nuvra::platform::linux_gtk {
namespace {

// Line separators are escaped wherever they stand; other E2 sequences (€)
// and a separator cut short pass as they are.
TEST(BridgeScript, ChannelEntriesAndValuesKeepLineSeparatorsOutOfTheScript) {
  struct Case {
    std::string text, script;
  } cases[] = {
      {R"("plain")", R"("plain")"},
      {"\"a\u2028b\u2029\"", R"("a\u2028b\u2029")"},
      {"\"\u2028\u2028\"", R"("\u2028\u2028")"},
      {"\"\u20ac\u2029\"", "\"\u20ac\\u2029\""},
      {"\"\xE2\x80", "\"\xE2\x80"},
  };
  for (const auto& c : cases) {
    std::string batch = channel_batch_start("cb");
    append_channel_batch_entry(batch, 3, 7, c.text);
    append_channel_batch_entry(batch, 3, 8, "1");
    EXPECT_EQ(batch, "cb.messages([3,7," + c.script + ",3,8,1") << c.text;
  }
  EXPECT_EQ(js_value(Json("a\u2028\u20ac")), R"("a\u2028)" "\u20ac\"");
}

}  // namespace
}  // namespace nuvra::platform::linux_gtk
