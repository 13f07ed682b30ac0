#include "platform/linux/bridge_script.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

namespace nuvra::platform::linux_gtk {
namespace {

// Runs page scripts in the webview's own script engine (no page, no
// display): `cb` keeps the strings it is called with.
class BridgeScriptEngine {
 public:
  BridgeScriptEngine() : ctx_(jsc_context_new()) {
    run("var window = globalThis, got = [];"
        "var cb = { messages(t) { got.push(t); }, event(name, t) { got.push(name, t); } };");
  }
  ~BridgeScriptEngine() { g_object_unref(ctx_); }
  // The value of `script` as text; an exception's message on failure.
  std::string run(const std::string& script) {
    JSCValue* v = jsc_context_evaluate(ctx_, script.data(), gssize(script.size()));
    std::string out;
    if (JSCException* e = jsc_context_get_exception(ctx_)) {
      out = std::string("exception: ") + jsc_exception_get_message(e);
      jsc_context_clear_exception(ctx_);
    } else if (char* s = jsc_value_to_string(v)) {
      out = s;
      g_free(s);
    }
    g_object_unref(v);
    return out;
  }

 private:
  JSCContext* ctx_;
};

// What a batch or an event hands the page is the JSON text itself,
// whatever it holds: quotes and backslashes of both kinds, line breaks and
// line separators, other E2 sequences (€); JSON.parse then reads it.
TEST(BridgeScript, BatchesAndEventsHandThePageTheirJsonTextUnchanged) {
  const std::string texts[] = {
      R"("plain")",         R"({"a":"it's","b":"\"q\"","c":"\\","d":"\\'"})",
      "\"a\u2028b\u2029\"", "\"\u2028\u2028\"",
      "\"\u20ac\u2029\"",   "{\"s\":\"</script><!--\"}",
      "[1,\n2,\r3]",        R"({"__proto__":{"x":1}})",
  };
  for (const auto& text : texts) {
    BridgeScriptEngine js;
    std::string batch = channel_batch_start("cb");
    append_channel_batch_entry(batch, 3, 7, text);
    append_channel_batch_entry(batch, 3, 8, "1");
    batch += kChannelBatchEnd;
    js.run(batch);
    EXPECT_EQ(js.run("got[0]"), "[3,7," + text + ",3,8,1]") << text;
    EXPECT_EQ(js.run("JSON.stringify(JSON.parse(got[0])[2]) === JSON.stringify(JSON.parse(" + js_value(text) + "))"),
              "true")
        << text;

    js.run("got = [];");
    const Json payload = Json::parse(text);
    js.run(app_event_script("cb", "it's-an-event", payload));
    EXPECT_EQ(js.run("got[0]"), "it's-an-event");
    EXPECT_EQ(js.run("got[1]"), payload.dump()) << text;
  }
}

// A line separator cut short at the end of a text passes as it is.
TEST(BridgeScript, ALineSeparatorCutShortPassesAsItIs) {
  std::string out;
  append_script_string(out, "\"\xE2\x80");
  EXPECT_EQ(out, "\"\xE2\x80");
  EXPECT_EQ(js_value(Json("a\u2028\u20ac")), R"("a\u2028)"
                                             "\u20ac\"");
}

}  // namespace
}  // namespace nuvra::platform::linux_gtk
