// Desktop events through nuvra-headless: second launches, deep links, the
// tray, the global shortcut and close requests.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/headless_host.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

// Window operations and events since line `from`, in order, as "op:show" or
// "event:global-quick".
std::vector<std::string> effects(const HeadlessHost& host, std::size_t from) {
  // Other lines are skipped, including notifications, dialogs and protocol errors. An empty result
  // therefore means no window operation and no event, not that the host accepted the line.
  std::vector<std::string> out;
  // `auto` takes a copy, so the size and the indexes stay fixed during the loop even if the host
  // writes more.
  auto lines = host.lines();
  for (std::size_t i = from; i < lines.size(); ++i) {
    const auto& j = lines[i];
    if (j.value("platform", "") == "window") out.push_back("op:" + j.value("op", ""));
    if (j.contains("event")) out.push_back("event:" + j.value("event", ""));
  }
  return out;
}

// Sends a desktop line, then a marker call; everything the line caused is
// reported before the marker's answer (both run on the main loop in order).
std::vector<std::string> after(HeadlessHost& host, const Json& line) {
  // The position is taken before sending; taken afterwards, it could already lie past the first
  // effects of a quick host.
  auto from = host.lines().size();
  host.send(line);
  // The marker must cause no window operation or event of its own, because that would be counted
  // among the effects of the line under test.
  host.call("render_runtime_status");
  return effects(host, from);
}

// Order matters, as tests compare whole vectors. A deep link uses only the last two steps, so its
// expectations are spelled out separately.
const std::vector<std::string> kShow = {"op:show", "op:unminimize", "op:focus"};

// Of the five arguments only a.mov is announced. The program path, the dash argument, the
// directory and the name with no file behind it all drop out.
TEST(ShellDesktop, ASecondLaunchRegistersItsFilesAnnouncesThemAndShowsTheWindow) {
  TempDir home("nuvra-home");
  write_file(home / "a.mov", "x");
  fs::create_directories(home / "dir");
  HeadlessHost host(HeadlessHost::Options{.home = home.path()});
  host.call("app_ready");
  auto got = after(
      host,
      {{"desktop", "second-launch"},
       {"args", {"/opt/nuvra/nuvra", "-psn_0_1", (home / "dir").string(), (home / "a.mov").string(), "missing.mov"}},
       {"cwd", "/"}});
  // The files are announced before the window is brought up, so the event stands ahead of the
  // three operations.
  std::vector<std::string> expected = {"event:os-open-files"};
  expected.insert(expected.end(), kShow.begin(), kShow.end());
  EXPECT_EQ(got, expected);
  auto ev = host.wait_event("os-open-files");
  EXPECT_EQ((*ev)["payload"], Json::array({(home / "a.mov").string()}));
  // The event is addressed to the main window alone, unlike a close request, which goes to "*".
  EXPECT_EQ((*ev)["to"], "main");
  // No files: only the window.
  EXPECT_EQ(after(host, {{"desktop", "second-launch"}, {"args", {"/opt/nuvra/nuvra"}}, {"cwd", "/"}}), kShow);
}

// A batch is judged as a whole before anything is sent: one bad entry cancels it, even when the
// first URL is good.
TEST(ShellDesktop, ADeepLinkSendsTheFirstUrlOnlyAndABadBatchNothing) {
  HeadlessHost host;
  auto got = after(host, {{"desktop", "deep-link"}, {"urls", {"nuvra://auth/callback?code=1", "nuvra://second"}}});
  // There is no "op:show" here: a link restores and focuses the window without the show step that
  // a second launch makes.
  EXPECT_EQ(got, (std::vector<std::string>{"event:deep-link", "op:unminimize", "op:focus"}));
  auto ev = host.wait_event("deep-link");
  EXPECT_EQ((*ev)["payload"], "nuvra://auth/callback?code=1");
  EXPECT_EQ((*ev)["to"], "main");

  EXPECT_TRUE(after(host, {{"desktop", "deep-link"}, {"urls", {"nuvra://ok", "not a url"}}}).empty());
  // `payload` carries the batch as JSON text. Text that does not parse, an object in place of an
  // array, and an array holding a number are each dropped without an event or window operation.
  EXPECT_TRUE(after(host, {{"desktop", "deep-link"}, {"payload", "not json"}}).empty());
  EXPECT_TRUE(after(host, {{"desktop", "deep-link"}, {"payload", R"({"url":"nuvra://x"})"}}).empty());
  EXPECT_TRUE(after(host, {{"desktop", "deep-link"}, {"payload", R"(["nuvra://x", 5])"}}).empty());
  // An empty batch sends nothing but still brings the window forward.
  EXPECT_EQ(after(host, {{"desktop", "deep-link"}, {"urls", Json::array()}}),
            (std::vector<std::string>{"op:unminimize", "op:focus"}));
  // Counting over the whole run also catches an event from a rejected batch that arrived after its
  // marker.
  EXPECT_EQ(host.count([](const Json& j) { return j.value("event", "") == "deep-link"; }), 1u);
}

// As the desktop program: a link on the command line follows start-up, and
// one among a second launch's arguments follows the launch.
TEST(ShellDesktop, LinksOnTheCommandLineAndInASecondLaunchAreSent) {
  // Of the two start-up arguments only the nuvra link is sent; the https address is passed over.
  HeadlessHost host(HeadlessHost::Options{.args = {"nuvra://auth/callback?code=1", "https://other.example/x"}});
  auto ev = host.wait_event("deep-link");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["payload"], "nuvra://auth/callback?code=1");
  // The start-up link can also be fetched by a call, as an array that leaves out the https
  // argument.
  EXPECT_EQ(host.call("plugin:deep-link|get_current")["ok"], Json::array({"nuvra://auth/callback?code=1"}));

  auto got = after(host, {{"desktop", "second-launch"},
                          {"args", {"/opt/nuvra/nuvra", "NUVRA://second?x=1", "https://other.example/y"}},
                          {"cwd", "/"}});
  // The launch and the link each bring the window forward, so unminimize and focus appear twice:
  // three operations, then the event, then two more.
  std::vector<std::string> expected = kShow;
  expected.insert(expected.end(), {"event:deep-link", "op:unminimize", "op:focus"});
  EXPECT_EQ(got, expected);
  std::vector<Json> links;
  for (const auto& l : host.lines()) {
    if (l.value("event", "") == "deep-link") links.push_back(l["payload"]);
  }
  // Both links of the run appear once and in order, so the second launch did not send the start-up
  // link again.
  EXPECT_EQ(links, (std::vector<Json>{"nuvra://auth/callback?code=1", "nuvra://second?x=1"}));

  // A launch without one sends none.
  EXPECT_EQ(after(host, {{"desktop", "second-launch"}, {"args", {"/opt/nuvra/nuvra", "https://x.example/"}}}), kShow);
}

// A member with a fixed set of values that holds another is refused, naming
// the member, and plays nothing.
TEST(ShellDesktop, ValuesOutsideTheirSetAreRefused) {
  // Matching is exact, so "Open" is refused, and a wrong type such as button 1 gets the same text
  // as a wrong word. A tray line must have its `item`, whereas a tray click may omit `button`:
  // with only a bad `state`, the error names `state`.
  HeadlessHost host;
  // clang-format off
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"desktop", "tray"}, {"item", "bogus"}},          "item must be open, generate or quit"},
      {{{"desktop", "tray"}, {"item", "Open"}},           "item must be open, generate or quit"},
      {{{"desktop", "tray"}},                             "item must be open, generate or quit"},
      {{{"desktop", "tray-click"}, {"button", "sideways"}}, "button must be left, right or middle"},
      {{{"desktop", "tray-click"}, {"button", 1}},          "button must be left, right or middle"},
      {{{"desktop", "tray-click"}, {"state", "held"}},      "state must be up or down"},
      {{{"desktop", "tray-click"}, {"kind", "hover"}},      "kind must be click, double-click, enter, move or leave"},
      {{{"desktop", "shortcut"}, {"state", "held"}},        "state must be pressed or released"},
  };
  // clang-format on
  for (const auto& [line, error] : cases) {
    SCOPED_TRACE(line.dump());
    // All cases share one host, so each looks only at lines after its own start; otherwise earlier
    // refusals would be counted again.
    const auto from = host.lines().size();
    EXPECT_TRUE(after(host, line).empty());
    std::vector<Json> refusals;
    auto lines = host.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].contains("protocol_error")) refusals.push_back(lines[i]);
    }
    // Exactly one refusal is expected, holding the error text and nothing else.
    EXPECT_EQ(refusals, std::vector<Json>{Json({{"protocol_error", error}})});
  }
}

TEST(ShellDesktop, TrayMenuItemsAndClicks) {
  HeadlessHost host;
  EXPECT_EQ(after(host, {{"desktop", "tray"}, {"item", "open"}}), kShow);
  // Generate does all that open does and then sends its event, so the window is already up when
  // the page is told.
  std::vector<std::string> generate = kShow;
  generate.push_back("event:tray-quick-generate");
  EXPECT_EQ(after(host, {{"desktop", "tray"}, {"item", "generate"}}), generate);
  auto ev = host.wait_event("tray-quick-generate");
  EXPECT_EQ((*ev)["to"], "main");
  EXPECT_TRUE((*ev)["payload"].is_null());
  EXPECT_TRUE(after(host, {{"desktop", "tray-click"}, {"button", "left"}, {"state", "down"}}).empty());
  EXPECT_TRUE(after(host, {{"desktop", "tray-click"}, {"button", "right"}, {"state", "up"}}).empty());
  EXPECT_TRUE(after(host, {{"desktop", "tray-click"}, {"button", "left"}, {"kind", "double-click"}}).empty());
  // Only this click acts: left button, released, and no `kind`, which therefore counts as a plain
  // click. The three before it each differ in one respect and do nothing.
  EXPECT_EQ(after(host, {{"desktop", "tray-click"}, {"button", "left"}, {"state", "up"}}), kShow);
  // Plain `send` is used because `after` would follow with a marker call to a host that is
  // leaving. This has to be the last step for the same reason.
  host.send({{"desktop", "tray"}, {"item", "quit"}});
  EXPECT_EQ(host.wait_exit(10s), 0);
}

// A full press and release gives one event, sent after the window is shown; acting on both halves
// would give two.
TEST(ShellDesktop, TheGlobalShortcutActsWhenPressedOnly) {
  HeadlessHost host;
  std::vector<std::string> pressed = kShow;
  pressed.push_back("event:global-quick");
  EXPECT_EQ(after(host, {{"desktop", "shortcut"}, {"state", "pressed"}}), pressed);
  EXPECT_TRUE(after(host, {{"desktop", "shortcut"}, {"state", "released"}}).empty());
  EXPECT_EQ(host.count([](const Json& j) { return j.value("event", "") == "global-quick"; }), 1u);
}

TEST(ShellDesktop, ACloseRequestKeepsTheWindowAndTellsEveryWindow) {
  HeadlessHost host;
  host.call("app_ready");
  auto got = after(host, {{"desktop", "close-request"}});
  // Windows are told first and the close is then prevented, so the window stays visible, as the
  // check below confirms.
  EXPECT_EQ(got, (std::vector<std::string>{"event:close-requested", "op:close-prevented"}));
  auto ev = host.wait_event("close-requested");
  EXPECT_EQ((*ev)["to"], "*");
  EXPECT_TRUE((*ev)["payload"].is_null());
  EXPECT_TRUE(host.call("plugin:window|is_visible")["ok"].get<bool>());
  // The page's own close button goes the same way.
  host.call("plugin:window|close");
  // One event comes from the desktop line and one from the page's call, making two over the whole
  // run.
  EXPECT_EQ(host.count([](const Json& j) { return j.value("event", "") == "close-requested"; }), 2u);
  EXPECT_TRUE(host.call("plugin:window|is_visible")["ok"].get<bool>());
}

// One path exists and the other does not, so the silence cannot be put down to a missing file.
TEST(ShellDesktop, DropsNeitherAnswerNorEmit) {
  TempDir home("nuvra-home");
  write_file(home / "drop.png", "x");
  HeadlessHost host(HeadlessHost::Options{.home = home.path()});
  EXPECT_TRUE(after(host, {{"desktop", "drop"}, {"paths", {(home / "drop.png").string(), "/nowhere"}}}).empty());
}

}  // namespace
}  // namespace nuvra::test
