// Oversized JSON arguments through the real webview's bridge: nesting past
// the reader's limit, objects of a million members, byte arrays past a
// command's limit. Each call gets its clear refusal and the page goes on.
#include "e2e_fixture.h"

namespace nuvra::test {
namespace {

class BridgeInputTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    start();
    ASSERT_TRUE(eventually("window.__e2e && window.__e2e.loaded")) << app().stderr_text();
  }
};

TEST_F(BridgeInputTest, OversizedArgumentsGetTheirClearErrorsAndThePageGoesOn) {
  // The bridge sends JSON.stringify(args); each case hands it the text itself,
  // so that no value of the page's own engine has to be built.
  Json r = app().eval(R"(
    const send = async (cmd, text) => {
      const real = JSON.stringify;
      JSON.stringify = () => text;
      let p;
      try { p = __NUVRA__.invoke(cmd, {}); } finally { JSON.stringify = real; }
      try { return { ok: await p }; } catch (e) { return { error: typeof e === "string" ? e : "thrown: " + String(e) }; }
    };
    const deep = "[".repeat(100000) + "]".repeat(100000);
    const members = Array.from({ length: 1000000 }, (_, i) => `"m${i}":${i % 10}`).join(",");
    const bytes = (n) => "[" + "0,".repeat(n - 1) + "0]";
    const out = {};
    out.deep = await send("notify", `{"title":${deep},"body":"b"}`);
    out.deepUnknown = await send("no_such_command", deep);
    out.many = await send("notify", `{"title":{${members}},"body":"b"}`);
    out.manyBeside = await send("notify", `{"title":"t","body":"b",${members}}`);
    out.upload = await send("upload_bytes",
      `{"apiBase":"https://api.invalid","fileName":"a.png","contentType":"image/png","bytes":${bytes(10 * 1048576 + 1)}}`);
    out.exported = await send("save_export_file", `{"fileName":"a.mp4","bytes":${bytes(64 * 1048576 + 1)}}`);
    out.after = await send("plugin:app|name", "{}");
    return out;)",
                      "main", 200s);
  const std::string nested = "the call's arguments nest deeper than 512 levels";
  EXPECT_EQ(r["deep"], (Json{{"error", nested}}));
  EXPECT_EQ(r["deepUnknown"], (Json{{"error", nested}}));
  EXPECT_EQ(r["many"],
            (Json{{"error", "invalid args `title` for command `notify`: invalid type: map, expected a string"}}));
  EXPECT_EQ(r["manyBeside"], (Json{{"ok", nullptr}}));
  EXPECT_EQ(r["upload"], (Json{{"error", "Choose an image smaller than 10 MB"}}));
  EXPECT_EQ(r["exported"], (Json{{"error", "Export file is empty or exceeds 64 MB"}}));
  EXPECT_EQ(r["after"], (Json{{"ok", "Nuvra"}}));
}

}  // namespace
}  // namespace nuvra::test
