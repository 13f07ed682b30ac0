// The bridge in the real webview: JSON and raw-byte calls, header fields,
// channels, app events, refused calls, and the security policy.
#include "e2e_fixture.h"

namespace nuvra::test {
namespace {

// Starts the program for each test and holds the test back until the page reports that it has
// loaded, so that scripts given to eval find the page and its bridge in place.
class BridgeTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    start();
    // A fatal failure here makes GoogleTest skip the test body. The first half of the condition
    // covers the time before the page has set __e2e, when reading a member of it would throw.
    ASSERT_TRUE(eventually("window.__e2e && window.__e2e.loaded")) << app().stderr_text();
  }
};

TEST_F(BridgeTest, JsonCallsCarryArgumentsHeadersAndTheCallingWindow) {
  Json r = app().eval(R"(
    const out = await __NUVRA__.invoke("e2e_echo", { text: "grüße \u2028", n: 1.5, list: [1, null, true] },
                                       { headers: { "X-Nuvra-File-Name": "a%20b.png" } });
    return out;)");
  // Members compared by name: the page's objects reach this test through the
  // script engine, which does not promise their order.
  EXPECT_EQ(nlohmann::json(r["args"]),
            nlohmann::json::parse(R"({"text":"grüße \u2028","n":1.5,"list":[1,null,true]})"));
  // The field name comes back in lower case while the value keeps its percent-encoding: a%20b.png
  // is not decoded on the way.
  EXPECT_EQ(r["headers"], Json::parse(R"({"x-nuvra-file-name":"a%20b.png"})")) << "only the page's own fields";
  // The script passes no window name, so the label does not come from the call's arguments.
  EXPECT_EQ(r["window"], "main");

  Json app_info = app().eval(R"(
    return [await __NUVRA__.invoke("plugin:app|name"), await __NUVRA__.invoke("plugin:app|version"),
            await __NUVRA__.invoke("plugin:app|identifier"), __NUVRA__.metadata.version];)");
  // The version is read twice, once through a command and once from the metadata the page holds
  // without a call, and both must agree.
  EXPECT_EQ(app_info, Json::parse(R"(["Nuvra","0.1.12","com.nuvra.shell","0.1.12"])"));
}

// Since 31 is odd, the pattern (i * 31 + 7) & 255 runs through all 256 byte values before it
// repeats. A path that treated the body as text would change zeros or bytes that are not valid
// UTF-8, and the comparison would stop at the first difference.
TEST_F(BridgeTest, RawBytesCrossAsBytesBothWays) {
  Json r = app().eval(R"(
    const n = 3 * 1024 * 1024 + 17;
    const sent = new Uint8Array(n);
    for (let i = 0; i < n; i++) sent[i] = (i * 31 + 7) & 255;
    const back = await __NUVRA__.invoke("e2e_echo_bytes", sent);
    const got = new Uint8Array(back);
    let same = back instanceof ArrayBuffer && got.length === n;
    for (let i = 0; same && i < n; i++) same = got[i] === sent[i];
    const made = new Uint8Array(await __NUVRA__.invoke("e2e_bytes", { size: 1000 }));
    let ok = made.length === 1000;
    for (let i = 0; ok && i < 1000; i++) ok = made[i] === ((i * 7 + 3) & 255);
    const empty = await __NUVRA__.invoke("e2e_echo_bytes", new ArrayBuffer(0));
    return { same, ok, emptyLength: empty.byteLength, view: new Uint8Array(await __NUVRA__.invoke("e2e_echo_bytes", sent.subarray(5, 9))).join(",") };)");
  EXPECT_EQ(r["same"], true);
  EXPECT_EQ(r["ok"], true);
  // An empty body must come back as an empty buffer: with null instead, reading byteLength would
  // throw and the whole script would fail.
  EXPECT_EQ(r["emptyLength"], 0);
  // These are elements 5 to 8 of the pattern: 5 * 31 + 7 = 162, then 193, 224 and 255. Had the
  // whole underlying buffer been sent, the list would begin 7,38.
  EXPECT_EQ(r["view"], "162,193,224,255") << "a view sends its own bytes only";
}

// The script counts the messages as soon as the invoke promise resolves, with no wait in between,
// so a message delivered after the answer would be missing from the count.
TEST_F(BridgeTest, ChannelMessagesArriveInOrderBeforeTheAnswer) {
  // 400 from four threads, then a burst of 10,000 that goes out in page
  // batches, then 10,000 handed over in batches by the sender: each message
  // still reaches its handler once, in order.
  for (auto [count, batched] : {std::pair{400, 0}, {10000, 0}, {300, 10000}}) {
    // Element i of seen must carry seq i, which makes a lost, repeated or swapped message show up
    // at its first position. The text check looks only at messages that have a text member.
    Json r = app().eval(R"(
      const seen = [];
      let texts = true;
      const ch = new __NUVRA__.Channel((m) => { seen.push(m.seq); if ("text" in m) texts &&= m.text === "a\u2028b"; });
      const answer = await __NUVRA__.invoke("e2e_stream", { onEvent: ch, count: )" +
                        std::to_string(count) + ", batched: " + std::to_string(batched) + R"(, threads: 4 });
      let inOrder = true;
      for (let i = 0; inOrder && i < seen.length; i++) inOrder = seen[i] === i;
      return { answer, count: seen.length, inOrder, texts };)");
    EXPECT_EQ(r["answer"], (Json{{"sent", count + batched}}));
    // In the last round 300 single and 10,000 batched messages share one numbering, so 10,300 are
    // expected with seq 0 to 10299.
    EXPECT_EQ(r["count"], count + batched);
    EXPECT_EQ(r["inOrder"], true);
    EXPECT_EQ(r["texts"], true) << "line separators survive the page script";
  }
}

// What the page gets is what JSON.parse of the same text gives: a member
// named "__proto__" is an own member, at the top and further in, and the
// object's prototype stays Object.prototype.
TEST_F(BridgeTest, MessagesAndEventsWithAProtoMemberArriveAsData) {
  // The value is built with JSON.parse because "__proto__" written in an object literal would set
  // the prototype instead of making a member. The "in" test also searches the prototype chain, so
  // polluted turns true if the member was applied as a prototype.
  Json r = app().eval(R"(
    const sent = JSON.parse('{"__proto__":{"polluted":true},"list":[{"__proto__":[1]}],"n":1}');
    const look = (m) => ({ own: Object.hasOwn(m, "__proto__"), plain: Object.getPrototypeOf(m) === Object.prototype,
                           polluted: "polluted" in m, inner: Object.hasOwn(m.list[0], "__proto__"),
                           text: JSON.stringify(m) });
    const messages = [];
    const ch = new __NUVRA__.Channel((m) => messages.push(look(m)));
    const answer = await __NUVRA__.invoke("e2e_stream", { onEvent: ch, count: 0, message: sent });
    const events = [];
    const off = await __NUVRA__.event.listen("e2e-proto", (e) => events.push(look(e.payload)));
    await __NUVRA__.event.emit("e2e-proto", sent);
    const until = Date.now() + 10000;
    while (events.length === 0 && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
    off();
    return { answer, messages, events, text: JSON.stringify(sent) };)");
  // With count 0 the stream sends no numbered messages, only the given one twice: once on its own
  // and once in a batch.
  ASSERT_EQ(r["answer"], (Json{{"sent", 2}})) << r.dump();
  // The text member is the page's own stringified copy of what it sent, so the inner "__proto__"
  // with its [1] must survive as well, not just the top one.
  const Json want = {{"own", true}, {"plain", true}, {"polluted", false}, {"inner", true}, {"text", r["text"]}};
  ASSERT_EQ(r["messages"].size(), 2u) << r.dump();
  EXPECT_EQ(nlohmann::json(r["messages"][0]), nlohmann::json(want)) << "a message on its own";
  EXPECT_EQ(nlohmann::json(r["messages"][1]), nlohmann::json(want)) << "a message in a batch";
  // The page polls for up to 10 seconds because the event may arrive after emit has resolved. The
  // size check comes before the index below, which needs an element.
  ASSERT_EQ(r["events"].size(), 1u) << r.dump();
  EXPECT_EQ(nlohmann::json(r["events"][0]), nlohmann::json(want)) << "an app event";
}

// The page must catch the very value the command rejected with, string or object, not an Error
// wrapped around it. A call that wrongly succeeded would leave "resolved" in the list and fail the
// comparison.
TEST_F(BridgeTest, RejectionsKeepTheirValue) {
  Json r = app().eval(R"(
    const errs = [];
    for (const value of ["plain text", { code: "io", message: "m" }]) {
      try { await __NUVRA__.invoke("e2e_reject", { value }); errs.push("resolved"); } catch (e) { errs.push(e); }
    }
    try { await __NUVRA__.invoke("no_such_command"); } catch (e) { errs.push(e); }
    return errs;)");
  EXPECT_EQ(nlohmann::json(r),
            nlohmann::json::parse(R"(["plain text",{"code":"io","message":"m"},"Command no_such_command not found"])"));
}

TEST_F(BridgeTest, AppEventsReachListenersOfTheirTarget) {
  Json r = app().eval(R"(
    const got = [];
    const off = await __NUVRA__.event.listen("e2e-local", (e) => got.push(e.payload));
    await __NUVRA__.event.emit("e2e-local", { n: 1 });
    await __NUVRA__.event.emitTo("main", "e2e-local", { n: 2 });
    await __NUVRA__.event.emitTo("elsewhere", "e2e-local", { n: 3 });
    await new Promise((r) => setTimeout(r, 300));
    off();
    await __NUVRA__.event.emit("e2e-local", { n: 4 });
    await new Promise((r) => setTimeout(r, 300));
    return got;)");
  // The third event is addressed to another target and the fourth is sent after off(), so neither
  // may appear. The 300 ms pauses give a stray event time to arrive before the list is returned.
  EXPECT_EQ(r, Json::parse(R"([{"n":1},{"n":2}])"));
  auto seen = app().wait_event("e2e-local");
  ASSERT_TRUE(seen);
  // An emit without a target is recorded as addressed to "*".
  EXPECT_EQ((*seen)["to"], "*");
}

// tryCall turns a refusal into an ["err", value] pair, so one refused call does not end the script
// and the results keep the order of the calls.
TEST_F(BridgeTest, FrameworkCommandsFollowTheGrants) {
  Json r = app().eval(R"(
    const tryCall = async (cmd, args) => { try { return ["ok", await __NUVRA__.invoke(cmd, args)]; } catch (e) { return ["err", e]; } };
    return [await tryCall("plugin:window|set_focus"), await tryCall("plugin:window|set_size", { value: {} }),
            await tryCall("plugin:dialog|open", {}), await tryCall("plugin:menu|new", {}),
            await tryCall("plugin:window|set_title", { value: "Titled" }), await tryCall("plugin:window|title")];)");
  EXPECT_EQ(r[0], Json::parse(R"(["err","window.set_focus not allowed"])"));
  EXPECT_EQ(r[1], Json::parse(R"(["err","window.set_size not allowed"])"));
  EXPECT_EQ(r[2], Json::parse(R"(["err","dialog.open not allowed"])"));
  // This refusal is about the platform, not about a grant, and has its own wording.
  EXPECT_EQ(r[3], Json::parse(R"(["err","menu.new is not supported on this platform"])"));
  EXPECT_EQ(r[4], Json::parse(R"(["ok",null])"));
  EXPECT_EQ(r[5], Json::parse(R"(["ok","Titled"])"));
  // The title is read once more through the test's own request, so the change is confirmed apart
  // from the page's bridge calls.
  EXPECT_EQ(app().request({{"state", "main"}})["ok"]["title"], "Titled");
}

// Both cases use fetch directly instead of invoke, which lets them choose the key header
// themselves. The first has the right page with a wrong key, the second the right key with a wrong
// page.
TEST_F(BridgeTest, CallsWithoutTheKeyOrFromAnotherDocumentAreRefused) {
  Json wrong_key = app().eval(R"(
    try {
      const res = await fetch("ipc://localhost/e2e_echo", { method: "POST", body: "{}",
        headers: { "Content-Type": "application/json", "Nuvra-Invoke-Key": "0".repeat(64) } });
      return "answered " + res.status;
    } catch (e) { return "failed"; })");
  // fetch rejects when the page may not read the response, so the script ends in its catch branch
  // and not even a status is seen.
  EXPECT_EQ(wrong_key, "failed") << "a refusal grants the caller nothing to read";
  // A page that is not the bundle, in a webview that is not a window of the
  // program, refused even with this launch's key.
  Json foreign = app().request({{"foreign", R"(
    try {
      const res = await fetch("ipc://localhost/e2e_echo", { method: "POST", body: "{}",
        headers: { "Content-Type": "application/json", "Nuvra-Invoke-Key": KEY } });
      return "answered " + res.status;
    } catch (e) { return "failed"; })"}});
  // This must hold before the next check: without an "ok" member the lookup would give null, which
  // also differs from "answered 200", and a script that never ran would pass.
  ASSERT_TRUE(foreign.contains("ok")) << foreign.dump();
  EXPECT_NE(foreign["ok"], "answered 200");
  // The list holds the query's own name and nothing else, so e2e_echo was not run by either fetch.
  EXPECT_EQ(app().eval("return await __NUVRA__.invoke('e2e_seen');"), Json::parse(R"(["e2e_seen"])"))
      << "neither refused call reached a command";
}

TEST_F(BridgeTest, ThePolicyBlocksInlineScriptsButNotTheBundlesOwnNorTheNoncedOne) {
  ASSERT_EQ(app().request({{"navigate", "/policy.html"}})["ok"], "nuvra://localhost/policy.html");
  // Waiting for the external script shows that the policy admits the bundle's own files.
  ASSERT_TRUE(eventually("window.__externalRan === true"));
  Json r = app().eval(R"(
    document.getElementById("b").click();
    const s = document.createElement("script");
    s.textContent = "window.__dynamicRan = true";
    document.head.append(s);
    await new Promise((r) => setTimeout(r, 200));
    return { inline: window.__inlineRan === true, nonced: window.__noncedRan === true,
             handler: window.__handlerRan === true,
             dynamic: window.__dynamicRan === true, violations: window.__violations.map((v) => v.directive),
             bridge: typeof window.__NUVRA__ };)");
  EXPECT_EQ(r["inline"], false);
  EXPECT_EQ(r["nonced"], true) << "the document's nonce placeholder became a nonce its policy admits";
  EXPECT_EQ(r["handler"], false);
  EXPECT_EQ(r["dynamic"], false);
  // Three things are blocked: the inline script, the click handler attribute and the script
  // element added at run time. The bound is a minimum, so further reports do no harm.
  EXPECT_GE(r["violations"].size(), 3u) << r.dump();
  // Browsers may report the narrower script-src-elem or script-src-attr, so only the beginning of
  // the directive is compared.
  for (const auto& v : r["violations"]) EXPECT_TRUE(v.get<std::string>().rfind("script-src", 0) == 0) << v;
  EXPECT_EQ(r["bridge"], "object") << "every document of the bundle gets the bridge";
}

// The 700 ms pause gives the navigation time to take effect before the address is read. The labels
// then show that window.open did not add a window of the program either.
TEST_F(BridgeTest, NavigationAndNewWindowsNeverLeaveTheBundle) {
  Json r = app().eval(R"(
    const opened = window.open("https://example.invalid/", "_blank");
    location.href = "https://example.invalid/elsewhere";
    await new Promise((r) => setTimeout(r, 700));
    return { opened: opened === null, at: location.href };)");
  EXPECT_EQ(r["opened"], true);
  EXPECT_EQ(r["at"], "nuvra://localhost/index.html");
  EXPECT_EQ(app().request({{"labels", true}})["ok"], Json::parse(R"(["main"])"));
}

// The two calls with a bad address use fresh, well-formed labels, so their refusal can only come
// from the address. "//example.invalid/x" has no scheme but still names another host, and must not
// pass as a relative path.
TEST_F(BridgeTest, ViewerWindowsOpenOnlyAsTheConfigurationSays) {
  Json r = app().eval(R"(
    const create = async (options) => { try { await __NUVRA__.invoke("plugin:webview|create_webview_window", { options }); return "ok"; } catch (e) { return e; } };
    return [await create({ label: "viewer-123e4567-e89b-12d3-a456-426614174000", url: "index.html?viewer=https%3A%2F%2Fx%2Fa.png&kind=image", width: 2000, title: "x" }),
            await create({ label: "evil", url: "index.html" }),
            await create({ label: "viewer-123e4567-e89b-12d3-a456-426614174001", url: "https://example.invalid/" }),
            await create({ label: "viewer-123e4567-e89b-12d3-a456-426614174002", url: "//example.invalid/x" })];)");
  EXPECT_EQ(r[0], "ok");
  EXPECT_EQ(r[1], "a new window's label must be \"viewer-\" followed by a UUID");
  EXPECT_EQ(r[2], "a new window may show the program's own interface only");
  EXPECT_EQ(r[3], "a new window may show the program's own interface only");
  const std::string viewer = "viewer-123e4567-e89b-12d3-a456-426614174000";
  Json st = app().request({{"state", viewer}})["ok"];
  // The page asked for the title "x" and a width of 2000; neither is taken over.
  EXPECT_EQ(st["title"], "Nuvra — Viewer");
  EXPECT_EQ(st["width"], 640);
  EXPECT_EQ(st["height"], 480);
  EXPECT_EQ(st["alwaysOnTop"], true);
  EXPECT_EQ(st["decorated"], true);
  ASSERT_TRUE(eventually("window.__e2e && window.__e2e.loaded", 10s, viewer));
  Json calls = app().eval(R"(
    let granted;
    try { await __NUVRA__.invoke("plugin:window|hide"); granted = "ran"; } catch (e) { granted = e; }
    return { granted, own: (await __NUVRA__.invoke("e2e_echo", {})).window, search: location.search };)",
                          viewer);
  // The missing grant covers framework commands only: in the same script e2e_echo still runs, and
  // it reports the viewer, not "main", as the calling window.
  EXPECT_EQ(calls["granted"], "window.hide not allowed") << "a viewer has no framework grants";
  EXPECT_EQ(calls["own"], viewer);
  // The query reaches the new page with its escapes intact; %3A%2F%2F has not become "://".
  EXPECT_EQ(calls["search"], "?viewer=https%3A%2F%2Fx%2Fa.png&kind=image");
}

}  // namespace
}  // namespace nuvra::test
