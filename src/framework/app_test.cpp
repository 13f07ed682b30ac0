// The App over the headless platform with a test invoke handler: answers,
// channels, poisoned states and the framework's own commands.
#include "framework/app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <thread>

#include "framework/command_args.h"
#include "framework/compiled.h"
#include "framework/json_text.h"
#include "platform/headless/json_lines.h"
#include "runtime/guarded.h"
#include "runtime/runtime.h"
#include "support/app_harness.h"
#include "support/temp_dir.h"
#include "support/test_bundle.h"
#include "support/wait.h"

namespace nuvra::fw {
namespace {

using namespace std::chrono_literals;
using test::AppHarness;

// The one managed state of these tests. "bump" and "break_lock" both reach it by type through the
// app's state store, so what one command does to the lock is what the next one meets.
struct Counter {
  rt::Guarded<int> value{0};
};

// Test commands:
//   stream {count, onEvent}  task: sends count messages, answers count
//   sleepy {ms}              task: sleeps, answers ms
//   bump                     inline: adds one under the lock, answers the value
//   break_lock               task: throws while holding the lock
bool test_handler(Invoke& inv) {
  // Moves the invoke into a shared holder so that the spawned closure can own it and still be
  // copied. The body is a plain function pointer, so the lambdas passed here can capture nothing
  // and work only from the CommandCall.
  auto task = [](Invoke&& inv, std::vector<ArgSpec> specs, void (*body)(CommandCall&)) {
    auto holder = std::make_shared<Invoke>(std::move(inv));
    rt::Runtime::instance().spawn([holder, specs, body] {
      // Checks the arguments on the task, not on the calling thread. When they don't fit, the
      // result is empty and the body is skipped; the caller still gets an error, as the null
      // channel in the JSON-lines test shows.
      auto call = extract_args(std::move(*holder), specs);
      if (call) body(*call);
    });
  };
  if (inv.command == "stream") {
    task(std::move(inv), {{"count", ArgType::Count}, {"onEvent", ArgType::Channel}}, [](CommandCall& c) {
      // Single messages between batches of growing size: one sequence.
      auto n = c.count("count");
      platform::ChannelBatch batch;
      // Each round sends one single message and then a batch of up to `size`: 0, [1], 2, [3, 4],
      // 5, [6, 7, 8]. The inner test on i stops the last batch at n. With n = 300 the first 23
      // rounds use up 299 numbers, so the last round sends 299 alone and then an empty batch.
      for (std::uint64_t i = 0, size = 1; i < n; ++size) {
        c.channel("onEvent").send(Json{{"seq", i++}});
        // The batch object is reused; without clearing it, the next send would repeat the messages
        // of the round before.
        batch.clear();
        for (std::uint64_t k = 0; k < size && i < n; ++k) {
          // Writes the JSON text straight into the batch's buffer, and end_message() then closes
          // off that one message. Both are needed for each element.
          JsonObjectText(batch.text()).integer("seq", i++).close();
          batch.end_message();
        }
        c.channel("onEvent").send_batch(batch);
      }
      // Comes after the last send because the tests require that no message follows the answer.
      c.resolve(n);
    });
    return true;
  }
  if (inv.command == "sleepy") {
    task(std::move(inv), {{"ms", ArgType::Count}}, [](CommandCall& c) {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.count("ms")));
      c.resolve(c.count("ms"));
    });
    return true;
  }
  if (inv.command == "bump") {
    // Runs on the thread that called the handler, with no task in between. The invoke is moved
    // from here on, so each path below returns true, even the one where extraction failed.
    auto call = extract_args(std::move(inv), {});
    if (!call) return true;
    auto state = call->app().state().get<Counter>();
    auto lk = state->value.lock();
    // The lock comes back empty once an earlier holder has thrown; the command then answers an
    // error and leaves the value alone.
    if (!lk) {
      call->reject(CommandError::make("busy", kBusy));
      return true;
    }
    // The outer dereference opens the optional-like result, the inner one the guard. The increment
    // comes first, so a fresh counter answers 1.
    call->resolve(++**lk);
    return true;
  }
  if (inv.command == "break_lock") {
    task(std::move(inv), {}, [](CommandCall& c) {
      auto lk = c.app().state().get<Counter>()->value.lock();
      **lk = -1;
      // Leaves with the lock held and the call unresolved. The -1 written before it marks a
      // half-done change: if the lock were still granted afterwards, the next bump would answer 0
      // instead of "busy".
      throw std::runtime_error("failed half-way");
    });
    return true;
  }
  // Tells the framework that the name is not one of these commands; the caller then gets its "not
  // found" error.
  return false;
}

// Makes a new Counter on each call, so every test starts from 0 and can expect exact bump values.
Builder test_builder() {
  Builder b;
  b.manage(std::make_shared<Counter>());
  b.invoke_handler(test_handler);
  return b;
}

// The test framework constructs the fixture anew for each test, so the app, call ids, reports and
// dialog queue are not shared between tests.
struct AppTest : ::testing::Test {
  AppHarness h{test_builder(), compiled_config(), test::minimal_bundle().bundle()};

  // Throws when no answer comes, because a fatal assertion can't be used in a function that
  // returns a value. The exception ends the test as a failure that names the call.
  AppHarness::Answer answer(int id) {
    auto a = h.wait_answer(id);
    if (!a) throw std::runtime_error("no answer to call " + std::to_string(id));
    return *a;
  }
};

TEST_F(AppTest, UnknownCommandsAreRejectedByTheFramework) {
  // Near misses: wrong case, a trailing space, an empty name, and plugin names without a plugin or
  // without the "|command" part. The error must repeat the name unchanged, so the empty one gives
  // two spaces in a row.
  for (const char* name : {"Notify", "notify ", "", "plugin:", "plugin:window"}) {
    auto a = answer(h.call(name));
    EXPECT_EQ(a.kind, platform::AnswerKind::Error);
    EXPECT_EQ(a.value, Json("Command " + std::string(name) + " not found"));
  }
}

TEST_F(AppTest, ManyCallsInFlightAreEachAnsweredExactlyOnce) {
  // A fixed seed gives the same sleep times, 0 to 19 ms, on each run.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    // i runs from 0 to 299, so 100 of the calls are bumps. This is where the 101 expected at the
    // end comes from.
    if (i % 3 == 0) h.call("bump");
    else h.call("sleepy", Json{{"ms", int(rng() % 20)}});
  }
  ASSERT_TRUE(h.wait_all_answered());
  // Leaves time for a wrong second answer to arrive; counting at once could miss it.
  std::this_thread::sleep_for(50ms);
  for (int id = 1; id <= h.last_id(); ++id) EXPECT_EQ(h.answer_count(id), 1u) << "call " << id;
  EXPECT_EQ(answer(h.call("bump")).value, Json(101));
}

TEST_F(AppTest, AChannelDeliversItsMessagesInOrderBeforeTheAnswer) {
  std::vector<int> ids;
  // All four streams run at the same time under the same channel argument, so their messages can
  // be told apart only by call id.
  for (int i = 0; i < 4; ++i) ids.push_back(h.call("stream", Json{{"count", 500}, {"onEvent", "c"}}, true));
  for (int id : ids) {
    auto a = answer(id);
    EXPECT_EQ(a.value, Json(500));
    // Read without a further wait: once the answer is there, all 500 messages must be there too.
    auto msgs = h.messages(id);
    ASSERT_EQ(msgs.size(), 500u);
    for (std::size_t i = 0; i < msgs.size(); ++i) ASSERT_EQ(msgs[i]["seq"], i);
  }
}

TEST_F(AppTest, AHolderThatFailsLeavesTheStateBusyAndTheCallAnswered) {
  EXPECT_EQ(answer(h.call("bump")).value, Json(1));
  auto broke = answer(h.call("break_lock"));
  EXPECT_EQ(broke.kind, platform::AnswerKind::Error);
  EXPECT_EQ(broke.value, Json("background task failed"));
  // Asks twice to show that the busy state lasts and is not used up by the first refusal.
  for (int i = 0; i < 2; ++i) {
    auto busy = answer(h.call("bump"));
    EXPECT_EQ(busy.kind, platform::AnswerKind::Error);
    EXPECT_EQ(busy.value, Json::parse(R"({"code":"busy","message":"Nuvra is busy, try again"})"));
  }
  // The task pool lives on.
  EXPECT_EQ(answer(h.call("sleepy", Json{{"ms", 1}})).value, Json(1));
}

TEST_F(AppTest, FrameworkCommandsAreCheckedAgainstTheGrants) {
  using Opts = AppHarness::CallOptions;
  // Reads the window state on the loop's thread, where window operations run, rather than from the
  // test thread.
  auto visible = [&] { return h.on_loop([&] { return h.platform().window_state("main")->visible; }); };
  EXPECT_FALSE(visible());
  // The command is refused for another window, then for "main" with the second call option off.
  // Visibility is checked afterwards, since a refusal must also have had no effect.
  auto a = answer(h.call("plugin:window|show", Json::object(), false, Opts{"viewer-1"}));
  EXPECT_EQ(a.value, Json("window.show not allowed"));
  a = answer(h.call("plugin:window|show", Json::object(), false, Opts{"main", false}));
  EXPECT_EQ(a.value, Json("window.show not allowed"));
  EXPECT_FALSE(visible());
  // Permission is given command by command: "main" may show its window but not focus it.
  a = answer(h.call("plugin:window|set_focus"));
  EXPECT_EQ(a.value, Json("window.set_focus not allowed"));
  a = answer(h.call("plugin:window|show"));
  EXPECT_EQ(a.kind, platform::AnswerKind::Json);
  EXPECT_TRUE(visible());
  EXPECT_EQ(answer(h.call("plugin:window|is_visible")).value, Json(true));
  EXPECT_EQ(answer(h.call("plugin:app|version")).value, Json("0.1.12"));
}

TEST_F(AppTest, TheProgressBarTakesAStatusAndAPercentage) {
  // Collects all progress reports since the start as [status, progress] pairs. The list only
  // grows, so each case compares its length before and after the call.
  auto shown = [&] {
    std::vector<Json> out;
    for (const auto& j : h.reports()) {
      if (j.value("op", "") == "set_progress_bar") out.push_back(Json::array({j["status"], j["progress"]}));
    }
    return out;
  };
  // The default status depends on the progress: with a number it is "normal", with neither field
  // it is "none". A missing progress counts as 0, both ends of 0 to 100 are accepted, and status
  // names must match in case.
  struct Case {
    const char* value;
    const char* shown;  // [status, progress], or the error after "`set_progress_bar`: "
  } cases[] = {
      {R"({"status":"normal","progress":40})", R"(["normal",40.0])"},
      {R"({"progress":12.5})", R"(["normal",12.5])"},
      {R"({"status":"indeterminate"})", R"(["indeterminate",0.0])"},
      {R"({"status":"paused","progress":100})", R"(["paused",100.0])"},
      {R"({"status":"error","progress":0})", R"(["error",0.0])"},
      {R"({"status":"none","progress":60})", R"(["none",60.0])"},
      {R"({})", R"(["none",0.0])"},
      {R"({"status":"done"})", "unknown status \"done\""},
      {R"({"status":"Normal","progress":1})", "unknown status \"Normal\""},
      {R"({"status":3})", "unknown status 3"},
      {R"({"progress":101})", "progress must be a number from 0 to 100"},
      {R"({"progress":-1})", "progress must be a number from 0 to 100"},
      {R"({"progress":"50"})", "progress must be a number from 0 to 100"},
      {R"(null)", "expected an object"},
      {R"(40)", "expected an object"},
  };
  for (const auto& c : cases) {
    auto before = shown().size();
    auto a = answer(h.call("plugin:window|set_progress_bar", Json{{"value", Json::parse(c.value)}}));
    auto now = shown();
    // The first character picks the expectation: "[" means one new report with these values; other
    // text is an error that must leave the report count unchanged.
    if (c.shown[0] == '[') {
      EXPECT_EQ(a.kind, platform::AnswerKind::Json) << c.value << " " << a.value;
      ASSERT_EQ(now.size(), before + 1) << c.value;
      EXPECT_EQ(now.back(), Json::parse(c.shown)) << c.value;
    } else {
      EXPECT_EQ(a.value, Json("invalid args `value` for command `set_progress_bar`: " + std::string(c.shown)))
          << c.value;
      EXPECT_EQ(now.size(), before) << c.value << ": nothing shown";
    }
  }
  // A missing `value` gets the same error as an explicit null.
  EXPECT_EQ(answer(h.call("plugin:window|set_progress_bar", Json::object())).value,
            Json("invalid args `value` for command `set_progress_bar`: expected an object"));
  // The value itself is valid here, so the error can come only from the unknown label.
  Json elsewhere = {{"label", "gone"}, {"value", {{"progress", 1}}}};
  EXPECT_EQ(answer(h.call("plugin:window|set_progress_bar", elsewhere)).value, Json("window not found"));
  EXPECT_EQ(answer(h.call("plugin:window|set_progress_bar", Json{{"value", {{"progress", 1}}}}, false,
                          AppHarness::CallOptions{"viewer-1"}))
                .value,
            Json("window.set_progress_bar not allowed"));
}

TEST_F(AppTest, MistypedArgumentsOfFrameworkCommandsNeverStopTheProgram) {
  // Six argument sets against six commands give 36 calls. Some sets may suit some commands, so no
  // particular answer is expected, only that each call gets one and that a later bump still works.
  Json bad[] = {Json{{"event", 5}}, Json{{"event", "e"}, {"target", 7}},    Json{{"value", "yes"}},
                Json::array(),      Json{{"label", 3}, {"title", nullptr}}, Json{{"code", "one"}}};
  for (const char* cmd : {"plugin:event|emit", "plugin:event|emit_to", "plugin:window|set_title",
                          "plugin:window|set_always_on_top", "plugin:window|set_progress_bar", "plugin:event|listen"}) {
    for (const auto& args : bad) h.call(cmd, args);
  }
  // A bytes body has no named arguments at all, unlike the JSON sets above.
  h.call("plugin:window|set_title", Bytes{1, 2, 3});
  ASSERT_TRUE(h.wait_all_answered());
  EXPECT_EQ(answer(h.call("bump")).value, Json(1));
}

TEST_F(AppTest, EventsGoToTheirTarget) {
  h.app().emit("close-requested", nullptr);
  h.app().emit_to("main", "global-quick", nullptr);
  // Events are emitted from the test thread, so the test waits for the matching report instead of
  // reading the list at once.
  auto all = h.wait_report([](const Json& j) { return j.value("event", "") == "close-requested"; });
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["to"], "*");
  EXPECT_TRUE((*all)["payload"].is_null());
  auto one = h.wait_report([](const Json& j) { return j.value("event", "") == "global-quick"; });
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)["to"], "main");
}

TEST_F(AppTest, ADialogAnswersFromTheQueueInOrder) {
  auto& pf = h.platform();
  // Answers are queued before the dialogs are asked for, and each dialog takes the next one, so
  // this order must match the order of the asks below.
  pf.queue_dialog_answer(std::vector<std::string>{"/a", "/b"});
  pf.queue_dialog_answer(std::vector<std::string>{});
  pf.queue_dialog_answer(std::nullopt);
  pf.queue_dialog_answer(std::vector<std::string>{"/c", "/d"});
  using K = platform::DialogRequest::Kind;
  // Drives the task to its end on the test thread, which blocks until the dialog has its answer.
  auto ask = [&](K kind) { return rt::block_on(h.app().show_dialog(platform::DialogRequest{kind})); };
  EXPECT_EQ(ask(K::OpenFiles), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_FALSE(ask(K::OpenFile)) << "an empty answer is a dismissal";
  EXPECT_FALSE(ask(K::Save));
  EXPECT_EQ(ask(K::Folder), (std::vector<std::string>{"/c"})) << "one path for a one-path dialog";
  // The queue is empty by now, so the next dialog has to stay open until this thread supplies a
  // path 50 ms later.
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    pf.queue_dialog_answer(std::vector<std::string>{"/late"});
  });
  EXPECT_EQ(ask(K::Save), (std::vector<std::string>{"/late"})) << "a dialog waits for its answer";
  later.join();
  // From here an empty queue means a dismissal; without this the last ask would wait with nobody
  // left to answer it.
  pf.set_dismiss_unanswered_dialogs(true);
  EXPECT_FALSE(ask(K::OpenFile));
}

// The same calls through the JSON-lines host protocol.
TEST_F(AppTest, JsonLinesCarryChannelMessagesInOrderAndInvalidUtf8Safely) {
  // The writer appends through its own stream; the test reads the file
  // through another and looks at complete lines only.
  test::TempDir dir("nuvra-lines");
  const auto path = dir / "out.jsonl";
  std::FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_TRUE(out);
  {
    // The inner scope ends the writer before the file is closed below, so it never outlives the
    // stream it writes to.
    platform::headless::LineWriter writer(out);
    auto& pf = h.platform();
    ASSERT_TRUE(platform::headless::handle_input_line(
        pf, writer, R"({"call":1,"cmd":"stream","args":{"count":300,"onEvent":"x"}})"));
    ASSERT_TRUE(platform::headless::handle_input_line(
        pf, writer, R"({"call":2,"cmd":"stream","args":{"count":3,"onEvent":null}})"));
    // This body is accepted as Base64 and reaches the command as bytes, so the call is answered
    // with an argument error. The next line's body is not Base64 and counts as a protocol error
    // instead.
    ASSERT_TRUE(platform::headless::handle_input_line(pf, writer, R"({"call":3,"cmd":"stream","body":"AAEC"})"));
    ASSERT_TRUE(platform::headless::handle_input_line(pf, writer, R"({"call":4,"cmd":"stream","body":"***"})"));
    ASSERT_TRUE(platform::headless::handle_input_line(pf, writer, R"({"call":5,"cmd":7})"));
    ASSERT_TRUE(platform::headless::handle_input_line(pf, writer, R"(not json)"));
    ASSERT_TRUE(platform::headless::handle_input_line(pf, writer, R"({"desktop":5,"window":[]})"));
    // Mistyped `window` and `local` fields don't make this a protocol error: the call still gets
    // an answer and is one of the four waited for.
    ASSERT_TRUE(
        platform::headless::handle_input_line(pf, writer, R"({"call":6,"cmd":"bump","window":1,"local":"no"})"));
    // False asks the reader to stop, and only a true boolean does that. The string "yes" in the
    // next line is reported as an unknown line and reading goes on.
    EXPECT_FALSE(platform::headless::handle_input_line(pf, writer, R"({"quit":true})"));
    EXPECT_TRUE(platform::headless::handle_input_line(pf, writer, R"({"quit":"yes"})"));
    // Neither byte is valid UTF-8. Each becomes its own replacement character, EF BF BD, so the
    // line stays valid JSON and two of them are expected in the path.
    writer.write(Json{{"path", std::string("/tmp/\xff\xfe.png")}});
    // Wait for the answers of calls 1, 2, 3 and 6.
    auto lines = [&] {
      std::vector<Json> v;
      std::string text = test::read_file(path);
      std::size_t start = 0, nl;
      // Stops at the last newline, so a line still being written is left for the next read.
      while ((nl = text.find('\n', start)) != std::string::npos) {
        // Parsing without exceptions turns a bad line into a discarded value, which the loop below
        // reports as a failure.
        v.push_back(Json::parse(text.substr(start, nl - start), nullptr, false));
        start = nl + 1;
      }
      return v;
    };
    std::vector<Json> got;
    ASSERT_TRUE(test::eventually([&] {
      got = lines();
      int answered = 0;
      // Channel messages carry "call" too, so only lines with "ok" or "error" count as answers.
      for (const auto& j : got) answered += j.contains("call") && (j.contains("ok") || j.contains("error"));
      return answered >= 4;
    }));
    std::vector<std::uint64_t> seq;
    bool answered_1 = false;
    for (const auto& j : got) {
      ASSERT_FALSE(j.is_discarded()) << "every line is JSON";
      if (j.value("call", 0) == 1 && j.contains("message")) {
        // Lines are checked in file order, and the flag is set only when the "ok" line of call 1
        // is met, so any later message of that call fails here.
        EXPECT_FALSE(answered_1) << "a message after the answer";
        seq.push_back(j["message"]["seq"]);
      }
      if (j.value("call", 0) == 1 && j.contains("ok")) answered_1 = true;
      if (j.value("call", 0) == 2 && j.contains("error")) {
        EXPECT_EQ(j["error"], "invalid args `onEvent` for command `stream`: invalid type: null, expected a channel");
      }
      if (j.value("call", 0) == 3 && j.contains("error")) {
        EXPECT_EQ(j["error"],
                  "invalid args `count` for command `stream`: command stream expected a value for key count but the "
                  "IPC call used a bytes payload");
      }
      if (j.contains("path")) {
        EXPECT_EQ(j["path"], "/tmp/\xEF\xBF\xBD\xEF\xBF\xBD.png");
      }
    }
    EXPECT_TRUE(answered_1);
    ASSERT_EQ(seq.size(), 300u);
    for (std::size_t i = 0; i < seq.size(); ++i) ASSERT_EQ(seq[i], i);
    std::size_t protocol_errors = 0;
    for (const auto& j : got) protocol_errors += j.contains("protocol_error");
    EXPECT_EQ(protocol_errors, 5u);  // bad Base64, cmd not a string, not JSON, two unknown lines
  }
  std::fclose(out);
}

}  // namespace
}  // namespace nuvra::fw
