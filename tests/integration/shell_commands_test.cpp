// The shell's command routing through nuvra-headless: names, argument
// refusals, raw bodies, and many calls in flight.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "runtime/child_process.h"
#include "support/build_paths.h"
#include "support/headless_host.h"
#include "support/temp_dir.h"

namespace nuvra::test {
namespace {

// Lookup matches the name exactly: another letter case, a trailing space, a missing last letter, a
// hyphen for the underscore of `app_ready` and a `plugin:` prefix each miss.
TEST(ShellCommands, UnknownNamesAreNotFound) {
  HeadlessHost host;
  for (const char* name : {"Notify", "notify ", "NOTIFY", "notif", "app-ready", "plugin:notify"}) {
    auto a = host.call(name);
    // The error repeats the name as it was sent, so "notify " must come back with two spaces
    // before "not found".
    EXPECT_EQ(a["error"], "Command " + std::string(name) + " not found") << name;
  }
  EXPECT_EQ(host.count([](const Json& j) { return j.value("platform", "") == "notification"; }), 0u);
}

// The two refusals show the order in which arguments are read. A raw body supplies neither key,
// yet the error names `title`, the first one; `body` is named only once `title` has been found.
TEST(ShellCommands, NotifyRefusesAMissingKeyAndARawBodyAndShowsNothing) {
  HeadlessHost host;
  auto a = host.call("notify", {{"title", "only a title"}});
  EXPECT_EQ(a["error"], "invalid args `body` for command `notify`: command notify missing required key body");
  a = host.call_raw("notify", "raw bytes", {{"x-nuvra-file-name", "a.txt"}});
  EXPECT_EQ(a["error"],
            "invalid args `title` for command `notify`: command notify expected a value for key title but the IPC "
            "call used a bytes payload");
  // This count covers the whole run so far, so it has to come before the accepted call below,
  // which does raise a notification.
  EXPECT_EQ(host.count([](const Json& j) { return j.value("platform", "") == "notification"; }), 0u);
  // Empty strings are values, not missing keys: the call succeeds and the notification carries
  // both of them unchanged.
  a = host.call("notify", {{"title", ""}, {"body", ""}});
  // The `contains` test must come first. Indexing a non-const Json object with an absent key
  // inserts null, so `is_null()` alone would also pass for an error answer.
  EXPECT_TRUE(a.contains("ok") && a["ok"].is_null());
  auto n = host.wait_platform("notification");
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)["title"], "");
  EXPECT_EQ((*n)["body"], "");
}

// Starts 300 calls without waiting, 50 of each of six kinds, so that successes and failures
// overlap.
TEST(ShellCommands, ManyCallsInFlightAreEachAnsweredExactlyOnce) {
  HeadlessHost host;
  std::vector<int> ids;
  for (int i = 0; i < 300; ++i) {
    // The kinds alternate instead of running in blocks: call 5 has the unknown name and call 6 is
    // a notify titled "t6".
    switch (i % 6) {
      case 0: ids.push_back(host.start_call("notify", {{"title", "t" + std::to_string(i)}, {"body", "b"}})); break;
      case 1: ids.push_back(host.start_call("app_ready")); break;
      case 2: ids.push_back(host.start_call("device_label")); break;
      // How the negative limit is answered does not matter here; the tally below accepts a value,
      // an error or bytes alike.
      case 3: ids.push_back(host.start_call("read_local_media", {{"path", "/x"}, {"maxBytes", -1}})); break;
      case 4: ids.push_back(host.start_call("render_runtime_status")); break;
      case 5: ids.push_back(host.start_call("No_such_command")); break;
    }
  }
  for (int id : ids) host.wait_answer(id, 30s);
  // A last call answered means everything before it had its chance to be
  // answered twice.
  host.call("app_ready");
  std::map<int, int> answers;
  for (const auto& j : host.lines()) {
    // A `call` member alone does not make a line an answer, since dialog lines carry one too; a
    // result member is needed as well.
    if (j.contains("call") && (j.contains("ok") || j.contains("error") || j.contains("bytes"))) {
      answers[j["call"].get<int>()]++;
    }
  }
  // Indexing the map creates a zero for an absent id, so a call that was never answered fails as 0
  // and one answered twice fails as 2.
  for (int id : ids) EXPECT_EQ(answers[id], 1) << "call " << id;
}

// Five of these six lines are reported. Call 3 is the exception: its odd `window` and `local`
// values do not stop it from being answered with ok.
TEST(ShellCommands, MalformedLinesAreReportedAndTheHostGoesOn) {
  HeadlessHost host;
  host.send_raw("this is not JSON");
  host.send_raw(R"({"call":1})");
  host.send_raw(R"({"call":2,"cmd":"notify","body":"%%%"})");
  host.send_raw(R"({"call":3,"cmd":"notify","window":7,"local":"x","args":{"title":"a","body":"b"}})");
  host.send_raw(R"({"desktop":["x"],"window":false})");
  host.send_raw(R"({"quit":"later"})");
  auto a = host.wait_answer(3);
  EXPECT_TRUE(a.contains("ok"));
  // The lines after call 3 may be reported after its answer.
  std::size_t seen = 0;
  // The predicate keeps state: `seen` grows only on protocol errors, and the wait ends at the
  // fifth. This relies on `wait_for` showing it each line once, starting with the earliest.
  EXPECT_TRUE(host.wait_for([&](const Json& j) { return j.contains("protocol_error") && ++seen == 5; }, 15s));
  // The wait above stops at five and would not notice a sixth report; this count does.
  EXPECT_EQ(host.count([](const Json& j) { return j.contains("protocol_error"); }), 5u);
  EXPECT_EQ(host.quit(), 0);
}

TEST(ShellCommands, ADesktopLineOfNoKnownKindIsAnsweredAsAnUnknownLine) {
  HeadlessHost host;
  // Kinds are compared with case, so "Drop" is unknown. An empty or null kind, a `quit` that is
  // not true and an object with no recognised member all get the same refusal.
  const char* unknown[] = {R"({"desktop":"bogus"})", R"({"desktop":"Drop","paths":[]})",
                           R"({"desktop":""})",      R"({"desktop":null})",
                           R"({"quit":"later"})",    R"({"neither":1})"};
  for (const char* line : unknown) host.send_raw(line);
  // A known kind is played, not refused (a value outside its set is: ShellDesktop).
  host.send_raw(R"({"desktop":"tray-click","button":"right"})");
  host.call("render_runtime_status");
  std::vector<Json> refused;
  for (const auto& j : host.lines()) {
    if (j.contains("protocol_error")) refused.push_back(j);
  }
  // Six refusals are expected; had the tray click been refused too, there would be seven.
  ASSERT_EQ(refused.size(), std::size(unknown));
  // Comparing whole objects also rules out extra members, such as a call id.
  for (const auto& j : refused) EXPECT_EQ(j, Json::parse(R"({"protocol_error":"unknown line"})"));
}

}  // namespace
}  // namespace nuvra::test

namespace nuvra::test {
namespace {

// Lines piped in from a file: each is answered before the host leaves, even
// those read before start-up and a call still running at end of input.
TEST(ShellCommands, APipedFileOfLinesGetsEveryAnswer) {
  TempDir home("nuvra-home");
  struct Case {
    const char* name;
    std::string lines;
    std::vector<int> answered;
  } cases[] = {
      {"end of input",
       R"({"call":1,"cmd":"device_label","args":{}})"
       "\n",
       {1}},
      {"quit at once",
       R"({"call":1,"cmd":"app_ready","args":{}})"
       "\n"
       R"({"quit":true})"
       "\n",
       {1}},
      {"no final newline",
       R"({"call":1,"cmd":"device_label","args":{}})"
       "\n"
       R"({"call":2,"cmd":"app_ready","args":{}})",
       {1, 2}},
  };
  for (const auto& c : cases) {
    auto input = home.path() / "lines.jsonl";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the shell opens the file. Opening it also discards the previous case's lines.
    std::ofstream(input) << c.lines;
    // The program becomes `$0` and the input file `$1`, so neither path needs escaping inside the
    // script. With `exec` the host replaces the shell, and the status checked below is the host's
    // own.
    rt::SpawnOptions o{"/bin/sh", {"-c", "exec \"$0\" < \"$1\"", headless_path(), input.string()}};
    o.env = std::vector<std::string>{"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
                                     "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
                                     "XDG_CACHE_HOME=" + (home.path() / "cache").string(), "PATH=/usr/bin:/bin"};
    auto run = rt::run_captured(o, 60s);
    ASSERT_TRUE(run) << c.name;
    EXPECT_TRUE(run->status.success()) << c.name << ": " << run->err;
    std::map<int, int> answers;
    std::istringstream out(run->out);
    for (std::string line; std::getline(out, line);) {
      // With exceptions turned off, text that is not JSON gives a discarded value, which fails
      // `is_object()` and is passed over.
      auto j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("call") && (j.contains("ok") || j.contains("error"))) answers[j["call"]]++;
    }
    // In the last case call 2 ends at end of file with no newline, and it still has to be
    // answered.
    for (int id : c.answered) EXPECT_EQ(answers[id], 1) << c.name << ": call " << id << "\n" << run->out;
  }
}

}  // namespace
}  // namespace nuvra::test
