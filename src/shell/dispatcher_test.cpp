// The command table and the dispatcher over the headless platform.
#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <set>

#include "framework/compiled.h"
#include "gateway/api/state.h"
#include "local_files/state.h"
#include "platform/bridge.h"
#include "shell/app_main.h"
#include "shell/command_table.h"
#include "support/app_harness.h"
#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/test_bundle.h"
#include "support/test_ca.h"

namespace nuvra::shell {
namespace {

using fw::Json;
using test::AppHarness;

// The three modes have to add up to the table: 5 inline, 13 synchronous and 36 task commands make
// 54. Adding, removing or moving a command therefore means changing the numbers here, and the name
// sets too when it is inline or takes a channel.
TEST(CommandTable, HoldsThe54CommandsWithTheirRunModes) {
  const auto& t = command_table();
  ASSERT_EQ(t.size(), 54u);
  std::set<std::string_view> names, inline_names, channel_names;
  std::size_t sync = 0, tasks = 0;
  for (const auto& c : t) {
    // insert() reports false for a name already seen, so two rows sharing a name fail here instead
    // of one quietly hiding the other from the lookup.
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    // Both bounds are tight: "notify" has 6 characters and "native_media_settings_set" has 25. A
    // shorter or longer new name has to move them.
    EXPECT_GE(c.name.size(), 6u);
    EXPECT_LE(c.name.size(), 25u);
    if (c.mode == RunMode::Inline) inline_names.insert(c.name);
    if (c.mode == RunMode::Sync) ++sync;
    if (c.mode == RunMode::Task) ++tasks;
    for (const auto& a : c.args) {
      if (a.type == fw::ArgType::Channel) channel_names.insert(c.name);
    }
    // Compares addresses, not contents: the lookup must hand out the table's own row. The
    // dispatcher keeps that pointer in tasks which run on after invoke_handler has returned, so a
    // temporary copy would dangle.
    EXPECT_EQ(find_command(c.name), &c);
  }
  EXPECT_EQ(inline_names, (std::set<std::string_view>{"notify", "app_ready", "open_path", "cancel_api_stream",
                                                      "native_media_settings_set"}));
  EXPECT_EQ(sync, 13u);
  EXPECT_EQ(tasks, 36u);
  EXPECT_EQ(channel_names, (std::set<std::string_view>{"api_stream", "api_event_stream", "api_text_stream",
                                                       "upload_path_stream", "upload_media_file_stream"}));
  // An empty argument list gives extract_args nothing to check for these three, so refusing a
  // malformed call is left to their bodies.
  for (const char* raw : {"save_bytes", "save_export_file", "upload_bytes"}) {
    EXPECT_TRUE(find_command(raw)->args.empty()) << raw << " reads the call itself";
  }
}

TEST(CommandTable, MatchesNamesExactly) {
  // Near misses of real names: other case, outer spaces, one character less or more, a hyphen for
  // the underscore, a prefix. "notif" is one character below the shortest name and
  // "native_media_settings_sett", with 26, one above the longest, so both ends of the length range
  // are crossed.
  for (const char* n : {"Notify", "notify ", " notify", "notif", "notifyy", "", "NOTIFY", "app-ready", "plugin:notify",
                        "native_media_settings_sett"}) {
    EXPECT_EQ(find_command(n), nullptr) << n;
  }
  EXPECT_NE(find_command("native_media_settings_set"), nullptr);
  // The first view covers six characters and stops before the NUL, so it is plain "notify". The
  // second includes the NUL as a seventh character and must not match, which a comparison that
  // ends at the first NUL would get wrong.
  EXPECT_NE(find_command(std::string_view("notify\0", 6)), nullptr);
  EXPECT_EQ(find_command(std::string_view("notify\0", 7)), nullptr);
}

// The real builder without its setup hook: the state of the program before
// the setup has run (no LocalFiles), with the six states of app_main.
fw::Builder without_setup() {
  (void)fw::compiled_config();
  auto b = assemble_builder();
  // Replaces the hook with an empty one, so setup_app never runs: LocalFiles stays unmanaged and
  // none of its start-up timers is started.
  b.setup({});
  return b;
}

// GoogleTest builds a new fixture for each test, so state that one test adds to its application,
// such as LocalFiles, is not seen by the next.
struct Dispatcher : ::testing::Test {
  AppHarness h{without_setup(), fw::compiled_config(), test::minimal_bundle().bundle()};

  // Throws when no answer arrives: ASSERT macros cannot be used in a function that returns a
  // value, and the exception fails the test before an empty result is read.
  AppHarness::Answer answer(int id) {
    auto a = h.wait_answer(id);
    if (!a) throw std::runtime_error("no answer to call " + std::to_string(id));
    return *a;
  }
  // Passes a channel with every call so that stream commands can use the same helper. A wrong
  // answer kind is recorded without stopping, and the value is still returned for the caller's own
  // comparison.
  Json error_of(const std::string& cmd, Json args = Json::object()) {
    auto a = answer(h.call(cmd, std::move(args), /*channel=*/true));
    EXPECT_EQ(a.kind, platform::AnswerKind::Error) << cmd;
    return a.value;
  }
};

TEST_F(Dispatcher, CommandsThatNeedLocalFilesAreRefusedBeforeTheSetupRan) {
  for (const char* cmd : {"open_path", "read_local_media", "upload_path", "upload_path_stream"}) {
    // The path is deliberately a number. Since the answer still speaks of the missing state, this
    // shows that prepare() checks states before it reads arguments.
    EXPECT_EQ(error_of(cmd, Json{{"path", 5}}), "state not managed for field `files` on command `" + std::string(cmd) +
                                                    "`. You must call `.manage()` before using this command");
  }
}

TEST_F(Dispatcher, RefusedArgumentsAnswerTheFrameworkText) {
  // Each case expects the complete text. A missing key and a null one are told apart: notify
  // without `body` reports a missing required key, while a null `title` reports an invalid type.
  // For `maxEdge`, 4294967296 is 2^32, one more than a u32 can hold.
  struct Case {
    const char* cmd;
    Json args;
    const char* text;
  } cases[] = {
      {"notify", Json{{"title", "t"}},
       "invalid args `body` for command `notify`: command notify missing required key body"},
      {"notify", Json{{"body", "b"}, {"title", nullptr}},
       "invalid args `title` for command `notify`: invalid type: null, expected a string"},
      {"api_text_stream", Json{{"url", "https://a"}, {"onEvent", 1}},
       "invalid args `streamId` for command `api_text_stream`: command api_text_stream missing required key streamId"},
      {"render_start", Json{{"snapshot", nullptr}, {"encoder", "x"}, {"fileName", nullptr}},
       "invalid args `fileName` for command `render_start`: invalid type: null, expected a string"},
      {"render_output_action", Json{{"id", "j"}, {"action", "delete"}},
       "invalid args `action` for command `render_output_action`: unknown variant `delete`, expected one of `open`, "
       "`reveal`, `register`"},
      {"native_media_request", Json{{"url", "u"}, {"proxy", "yes"}},
       "invalid args `proxy` for command `native_media_request`: invalid type: string \"yes\", expected a boolean"},
      {"native_media_image", Json{{"url", "u"}, {"maxEdge", 4294967296LL}},
       "invalid args `maxEdge` for command `native_media_image`: invalid value: integer `4294967296`, expected u32"},
      {"configure_api_origins", Json{{"origins", "https://a"}},
       "invalid args `origins` for command `configure_api_origins`: invalid type: string \"https://a\", expected a "
       "sequence"},
      {"cancel_api_stream", Json::object(),
       "invalid args `streamId` for command `cancel_api_stream`: command cancel_api_stream missing required key "
       "streamId"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.cmd, c.args), c.text) << c.cmd;
  // A raw body where keys are expected.
  auto a = answer(h.call("notify", fw::Bytes{'h', 'i'}));
  // A byte payload has no keys at all, so the first argument read is the one refused. That is
  // `title`, not `body`, which fixes the order of the two in the table.
  EXPECT_EQ(a.value,
            "invalid args `title` for command `notify`: command notify expected a value for key title but "
            "the IPC call used a bytes payload");
  // Optional streamId may be missing for the other streams: the argument
  // rule lets them through to their bodies.
  for (const char* cmd : {"api_stream", "api_event_stream"}) {
    // error_of still demands an error, so the call has to get past its arguments and fail in its
    // body. The error is dumped to text first because it need not be a string.
    auto e = error_of(cmd, Json{{"url", "https://a"}, {"body", nullptr}, {"onEvent", 1}});
    EXPECT_EQ(std::string(e.dump()).find("invalid args"), std::string::npos) << cmd << ": " << e;
  }
}

TEST_F(Dispatcher, NotifyShowsWhatItIsGivenAndAnswersNull) {
  // Empty strings are valid values, unlike missing or null ones, and the unknown key `extra` is
  // ignored rather than refused.
  auto a = answer(h.call("notify", Json{{"title", ""}, {"body", ""}, {"extra", 1}}));
  EXPECT_EQ(a.kind, platform::AnswerKind::Json);
  EXPECT_TRUE(a.value.is_null());
  // The null answer says nothing about what was displayed, so the texts are checked in the
  // platform's own report.
  auto n = h.wait_report([](const Json& j) { return j.value("platform", "") == "notification"; });
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)["title"], "");
  EXPECT_EQ((*n)["body"], "");
}

TEST_F(Dispatcher, AppReadyRevealsTheMainWindowOnceAndHideHidesIt) {
  // The window state is read on the loop, where the platform changes it, and not from the test's
  // thread.
  auto visible = [&] { return h.on_loop([&] { return h.platform().window_state("main")->visible; }); };
  EXPECT_FALSE(visible());
  EXPECT_TRUE(answer(h.call("app_ready")).value.is_null());
  EXPECT_TRUE(visible());
  EXPECT_TRUE(answer(h.call("app_ready")).value.is_null());
  EXPECT_TRUE(answer(h.call("hide_main_window")).value.is_null());
  EXPECT_FALSE(visible());
  // Hiding a window that is already hidden succeeds as well, so a caller need not know its state.
  EXPECT_TRUE(answer(h.call("hide_main_window")).value.is_null());
  auto shows = 0;
  // Each comparison adds 0 or 1, giving the number of show operations: one for two app_ready
  // calls. The count holds only because this fixture has no setup hook, whose 3-second fallback
  // would reveal the window again after it was hidden.
  for (const auto& r : h.reports()) shows += r.value("op", "") == "show";
  EXPECT_EQ(shows, 1) << "app_ready on a visible window changes nothing";
}

TEST_F(Dispatcher, WithLocalFilesManagedTheArgumentsAreChecked) {
  // Supplies by hand the state that the setup hook would have managed. The same command now passes
  // the state check and gets as far as its arguments.
  h.app().state().manage(std::make_shared<local_files::LocalFiles>());
  for (const char* max : {"-1", "1.5", "null"}) {
    // The number is spliced in as JSON text and parsed, so each value arrives with its own type:
    // `{"path":"/x","maxBytes":-1}` is an integer out of range, while 1.5 and null are refused for
    // their type.
    EXPECT_EQ(error_of("read_local_media", Json::parse(std::string(R"({"path":"/x","maxBytes":)") + max + "}")),
              std::string("invalid args `maxBytes` for command `read_local_media`: ") +
                  (std::string(max) == "-1"    ? "invalid value: integer `-1`, expected u64"
                   : std::string(max) == "1.5" ? "invalid type: floating point `1.5`, expected u64"
                                               : "invalid type: null, expected u64"));
  }
  EXPECT_EQ(error_of("read_local_media", Json{{"path", "/x"}}),
            "invalid args `maxBytes` for command `read_local_media`: command read_local_media missing required key "
            "maxBytes");
}

// A stream command in a program that manages no StreamCancels runs with a
// stand-in registry, which has to outlive the stream's registration.
TEST(DispatcherStates, StreamsRunWithoutAStreamRegistry) {
  // Declared first so that it is destroyed last: the variable stays set for as long as the server
  // and the application exist.
  test::ScopedEnv ca_env(test::trust_test_ca_env());
  test::HttpsServer server;
  // One event with no delay, after which the reply ends. The stream can thus finish by itself, and
  // the call is answered without a cancel.
  server.on("/sse", test::Reply::stream({"data: a\n\n"}, std::chrono::milliseconds(0)));
  // A bare builder instead of assemble_builder(), with ApiOrigins as the one state added here.
  // This is how the stream registry comes to be absent.
  fw::Builder b;
  b.invoke_handler(invoke_handler);
  b.manage(std::make_shared<gateway::api::ApiOrigins>());
  AppHarness h{std::move(b), fw::compiled_config(), test::minimal_bundle().bundle()};
  // Has to be answered before the streams start, since they connect to this origin.
  auto configured = h.wait_answer(h.call("configure_api_origins", Json{{"origins", {server.origin()}}}));
  ASSERT_TRUE(configured && configured->kind == platform::AnswerKind::Json);
  for (const char* cmd : {"api_event_stream", "api_text_stream"}) {
    auto a = h.wait_answer(
        h.call(cmd, Json{{"url", server.url("/sse")}, {"streamId", "s"}, {"onEvent", 1}}, /*channel=*/true));
    ASSERT_TRUE(a) << cmd;
    EXPECT_EQ(a->kind, platform::AnswerKind::Json) << cmd << ": " << a->value.dump();
    // The default is true, so an answer without the `cancelled` key fails too and is not mistaken
    // for a completed stream.
    EXPECT_EQ(a->value.value("cancelled", true), false) << cmd;
  }
}

}  // namespace
}  // namespace nuvra::shell
