/*
 * Runs extract_args on small argument tables and call bodies, then compares acceptance, refusal
 * text and the number of answers sent. The `extract` helper builds the Invoke and records what
 * reaches its responder, so a test sees both the returned result and the reply. A parameterised
 * table covers the rules for one argument at a time. The separate tests cover what a single row
 * can't show: order between arguments, an argument's own check, reading values back and a missing
 * channel resolver. The last test pins the value descriptions that the refusal texts are built
 * from.
 */
#include "framework/command_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/bridge.h"

namespace nuvra::fw {
namespace {

using T = ArgType;

// What one extraction left behind. `call` is set only when `ok` is true, and `refusal` stays empty
// unless an Error answer carrying a JSON string arrived.
struct Extracted {
  bool ok = false;
  std::string refusal;      // the text the call was rejected with
  std::size_t answers = 0;  // how many answers the call got
  std::optional<CommandCall> call;
};

// Builds an Invoke around `body`, extracts it against `specs` and reports the outcome. The default
// command name "cmd" is the one `refusal` writes into its texts, so a test that passes another
// name has to build its expected text itself.
Extracted extract(const std::vector<ArgSpec>& specs, InvokeBody body, bool with_channels = true,
                  std::string command = "cmd") {
  Extracted out;
  Invoke inv;
  inv.command = std::move(command);
  inv.body = std::move(body);
  // Counts every answer but keeps the text only of an Error whose JSON is a string. A refusal sent
  // in the structured form would leave `refusal` empty and fail the text comparison.
  inv.responder = Responder([&out](platform::Answer a) {
    ++out.answers;
    if (a.kind == platform::AnswerKind::Error && a.json.is_string()) out.refusal = a.json.get<std::string>();
  });
  // Without this the resolver stays an empty function, which is the state the test for a missing
  // channel resolver needs.
  if (with_channels) {
    inv.resolve_channel = [](const Json& v) -> std::optional<platform::ChannelSink> {
      if (v.is_null()) return std::nullopt;
      return platform::ChannelSink([](Json) { return true; });
    };
  }
  auto r = extract_args(std::move(inv), specs);
  out.ok = r.has_value();
  if (r) {
    out.call.emplace(std::move(*r));
  } else {
    // A refusal travels two ways, as the returned error and as the answer to the call. Both must
    // carry the same text, and this checks it for each refused extraction made through the helper.
    EXPECT_EQ(r.error(), out.refusal);
  }
  return out;
}

// Expected refusal for the default command: refusal("k", "x") gives "invalid args `k` for command
// `cmd`: x".
std::string refusal(std::string_view key, std::string_view reason) { return invalid_args_text("cmd", key, reason); }

// One row of the table. `what` also becomes the test's name, so two rows may not have labels that
// differ only in punctuation or spaces.
struct Case {
  const char* what;
  ArgSpec spec;
  const char* body;      // JSON text of the call's arguments
  const char* expected;  // null: accepted; otherwise the reason of the refusal
};

// The number rows keep two kinds of refusal apart. A value of the wrong JSON kind is an "invalid
// type", while an integer outside the range is an "invalid value". So 5.0 is refused by type
// although it is whole, and 4294967296 is refused by value for u32. 18446744073709551616 is one
// past the u64 maximum, so the JSON parser has already turned it into a double and it is described
// as a floating point number.
class OneArgument : public ::testing::TestWithParam<Case> {};

// Extracts a table of one argument, so the refusal can only concern `c.spec`. The key in the
// expected text comes from that same spec.
TEST_P(OneArgument, IsAcceptedOrRefusedWithTheFrameworkText) {
  const Case& c = GetParam();
  auto r = extract({c.spec}, Json::parse(c.body));
  if (!c.expected) {
    EXPECT_TRUE(r.ok) << c.what << ": " << r.refusal;
    EXPECT_EQ(r.answers, 0u) << "an accepted argument must leave the answer to the body";
  } else {
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.refusal, refusal(c.spec.key, c.expected)) << c.what;
    // Exactly one answer: a refused call must be answered by the extraction itself, and not a
    // second time when the call is dropped.
    EXPECT_EQ(r.answers, 1u);
  }
}

// The order counts, because the refusal of an unknown variant lists the choices in table order.
const std::vector<std::string_view> kActions = {"open", "reveal", "register"};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rules, OneArgument,
    ::testing::Values(
        // text
        Case{"text", {"k", T::Text}, R"({"k":"v"})", nullptr},
        Case{"empty text", {"k", T::Text}, R"({"k":""})", nullptr},
        Case{"text missing", {"k", T::Text}, R"({})", "command cmd missing required key k"},
        Case{"text null", {"k", T::Text}, R"({"k":null})", "invalid type: null, expected a string"},
        Case{"text number", {"k", T::Text}, R"({"k":5})", "invalid type: integer `5`, expected a string"},
        Case{"text bool", {"k", T::Text}, R"({"k":true})", "invalid type: boolean `true`, expected a string"},
        Case{"text array", {"k", T::Text}, R"({"k":[]})", "invalid type: sequence, expected a string"},
        Case{"text object", {"k", T::Text}, R"({"k":{}})", "invalid type: map, expected a string"},
        Case{"key is case-sensitive", {"apiKey", T::Text}, R"({"apikey":"x"})",
             "command cmd missing required key apiKey"},
        Case{"opt text missing", {"k", T::OptText}, R"({})", nullptr},
        Case{"opt text null", {"k", T::OptText}, R"({"k":null})", nullptr},
        Case{"opt text number", {"k", T::OptText}, R"({"k":1.5})",
             "invalid type: floating point `1.5`, expected a string"},
        // bool
        Case{"bool", {"k", T::Bool}, R"({"k":false})", nullptr},
        Case{"bool as string", {"k", T::Bool}, R"({"k":"true"})",
             "invalid type: string \"true\", expected a boolean"},
        Case{"bool null", {"k", T::Bool}, R"({"k":null})", "invalid type: null, expected a boolean"},
        Case{"bool missing", {"k", T::Bool}, R"({})", "command cmd missing required key k"},
        Case{"opt bool null", {"k", T::OptBool}, R"({"k":null})", nullptr},
        Case{"opt bool number", {"k", T::OptBool}, R"({"k":0})", "invalid type: integer `0`, expected a boolean"},
        // count (maxBytes)
        Case{"count", {"maxBytes", T::Count}, R"({"maxBytes":5})", nullptr},
        Case{"count zero", {"maxBytes", T::Count}, R"({"maxBytes":0})", nullptr},
        Case{"count minus zero", {"maxBytes", T::Count}, R"({"maxBytes":-0})", nullptr},
        Case{"count u64 max", {"maxBytes", T::Count}, R"({"maxBytes":18446744073709551615})", nullptr},
        Case{"count negative", {"maxBytes", T::Count}, R"({"maxBytes":-1})",
             "invalid value: integer `-1`, expected u64"},
        Case{"count fraction", {"maxBytes", T::Count}, R"({"maxBytes":1.5})",
             "invalid type: floating point `1.5`, expected u64"},
        Case{"count whole float", {"maxBytes", T::Count}, R"({"maxBytes":5.0})",
             "invalid type: floating point `5.0`, expected u64"},
        Case{"count beyond u64", {"maxBytes", T::Count}, R"({"maxBytes":18446744073709551616})",
             "invalid type: floating point `18446744073709551616.0`, expected u64"},
        Case{"count null", {"maxBytes", T::Count}, R"({"maxBytes":null})", "invalid type: null, expected u64"},
        Case{"count missing", {"maxBytes", T::Count}, R"({})", "command cmd missing required key maxBytes"},
        Case{"count string", {"maxBytes", T::Count}, R"({"maxBytes":"5"})",
             "invalid type: string \"5\", expected u64"},
        Case{"opt count missing", {"maxBytes", T::OptCount}, R"({})", nullptr},
        Case{"opt count null", {"maxBytes", T::OptCount}, R"({"maxBytes":null})", nullptr},
        Case{"opt count negative", {"maxBytes", T::OptCount}, R"({"maxBytes":-1})",
             "invalid value: integer `-1`, expected u64"},
        // edge (u32)
        Case{"edge max", {"maxEdge", T::OptEdge}, R"({"maxEdge":4294967295})", nullptr},
        Case{"edge over", {"maxEdge", T::OptEdge}, R"({"maxEdge":4294967296})",
             "invalid value: integer `4294967296`, expected u32"},
        Case{"edge negative", {"maxEdge", T::OptEdge}, R"({"maxEdge":-1})",
             "invalid value: integer `-1`, expected u32"},
        Case{"edge null", {"maxEdge", T::OptEdge}, R"({"maxEdge":null})", nullptr},
        // json
        Case{"json null is a value", {"body", T::Json}, R"({"body":null})", nullptr},
        Case{"json missing", {"body", T::Json}, R"({})", "command cmd missing required key body"},
        Case{"json any", {"body", T::Json}, R"({"body":[1,{"a":2}]})", nullptr},
        Case{"opt json missing", {"body", T::OptJson}, R"({})", nullptr},
        // texts
        Case{"texts", {"origins", T::Texts}, R"({"origins":["a","b"]})", nullptr},
        Case{"texts empty", {"origins", T::Texts}, R"({"origins":[]})", nullptr},
        Case{"texts of a string", {"origins", T::Texts}, R"({"origins":"a"})",
             "invalid type: string \"a\", expected a sequence"},
        Case{"texts with a number", {"origins", T::Texts}, R"({"origins":["a",1]})",
             "invalid type: integer `1`, expected a string"},
        Case{"texts null", {"origins", T::Texts}, R"({"origins":null})", "invalid type: null, expected a sequence"},
        Case{"opt texts null", {"origins", T::OptTexts}, R"({"origins":null})", nullptr},
        // fields
        Case{"fields", {"headers", T::OptFields}, R"({"headers":{"a":"1"}})", nullptr},
        Case{"fields not strings", {"headers", T::OptFields}, R"({"headers":{"a":1}})",
             "invalid type: integer `1`, expected a string"},
        Case{"fields of an array", {"headers", T::OptFields}, R"({"headers":["a"]})",
             "invalid type: sequence, expected a map"},
        Case{"fields null", {"headers", T::OptFields}, R"({"headers":null})", nullptr},
        // object
        Case{"object", {"options", T::OptObject}, R"({"options":{}})", nullptr},
        Case{"object of a string", {"options", T::OptObject}, R"({"options":"x"})",
             "invalid type: string \"x\", expected a map"},
        // one of
        Case{"one of", {"action", T::OneOf, kActions}, R"({"action":"reveal"})", nullptr},
        Case{"one of, other text", {"action", T::OneOf, kActions}, R"({"action":"Open"})",
             "unknown variant `Open`, expected one of `open`, `reveal`, `register`"},
        Case{"one of, not text", {"action", T::OneOf, kActions}, R"({"action":1})",
             "invalid type: integer `1`, expected a string"},
        // channel
        Case{"channel", {"onEvent", T::Channel}, R"({"onEvent":"__CHANNEL__:1"})", nullptr},
        Case{"channel missing", {"onEvent", T::Channel}, R"({})", "command cmd missing required key onEvent"},
        Case{"channel null", {"onEvent", T::Channel}, R"({"onEvent":null})", "invalid type: null, expected a channel"},
        // unknown keys are ignored
        Case{"unknown keys", {"k", T::Text}, R"({"k":"v","other":[1,2],"K":5})", nullptr},
        // a body that is not an object has no keys
        Case{"array body", {"k", T::Text}, R"(["k"])", "command cmd missing required key k"},
        Case{"array body, optional", {"k", T::OptText}, R"(["k"])", nullptr}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so every other character becomes
      // an underscore: "one of, not text" turns into "one_of__not_text". The cast is needed
      // because std::isalnum is undefined for negative char values.
      std::string n;
      for (char c : std::string(info.param.what)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });
// clang-format on

TEST(ExtractArgs, ARawBodyRefusesTheFirstExpectedKeyEvenAnOptionalOne) {
  // One required and two optional types. A bytes body can't carry named keys at all, so being
  // optional doesn't help and all three get the same refusal.
  for (auto type : {T::Text, T::OptText, T::OptCount}) {
    auto r = extract({{"title", type}}, Bytes{1, 2, 3}, true, "notify");
    EXPECT_FALSE(r.ok);
    // The text names the command twice, once in the common prefix and once in the reason, so both
    // must follow the "notify" passed above.
    EXPECT_EQ(r.refusal, invalid_args_text("notify", "title",
                                           "command notify expected a value for key title but the IPC call used a "
                                           "bytes payload"));
  }
  // No named argument: a raw body is fine.
  EXPECT_TRUE(extract({}, Bytes{1}).ok);
}

// The order that counts is that of the specs, not of the JSON. The object keeps its keys sorted,
// with "body" ahead of "title", so code that walked the body instead of the table would report the
// wrong key here.
TEST(ExtractArgs, TheFirstRefusalInTableOrderWins) {
  std::vector<ArgSpec> specs = {{"title", T::Text}, {"body", T::Text}};
  // Both wrong: `title` is reported.
  auto r = extract(specs, Json::parse(R"({"body":1,"title":2})"), true, "notify");
  // The integer shown is 2, the value of `title`. The 1 in `body` is never reported.
  EXPECT_EQ(r.refusal, invalid_args_text("notify", "title", "invalid type: integer `2`, expected a string"));
  // `title` fine, `body` missing.
  r = extract(specs, Json::parse(R"({"title":"t"})"), true, "notify");
  // Written out in full instead of through invalid_args_text, so that the common prefix itself is
  // pinned and not just compared with its own builder.
  EXPECT_EQ(r.refusal, "invalid args `body` for command `notify`: command notify missing required key body");
  EXPECT_EQ(r.answers, 1u);
}

// An argument's own check runs at that argument's place in the table, after its type has been
// accepted and before the next argument is looked at.
TEST(ExtractArgs, AnArgumentsOwnCheckRefusesInItsTurn) {
  // A check returns the reason for a refusal, or nullopt to accept the value.
  const ArgCheck no_z = [](const Json& v) -> std::optional<std::string> {
    if (v.contains("z")) return "unknown field `z`";
    return std::nullopt;
  };
  // The checked argument sits between two plain ones, so each neighbour can be made wrong to show
  // which refusal comes first. The empty braces fill the place of the allowed choices, which only
  // OneOf uses here.
  std::vector<ArgSpec> specs = {{"a", T::Text}, {"options", T::OptObject, {}, no_z}, {"b", T::Text}};
  // Before the missing `b`, after a wrong `a`.
  auto r = extract(specs, Json::parse(R"({"a":"x","options":{"z":1}})"));
  // `b` is missing as well, but it comes later in the table and is never reached.
  EXPECT_EQ(r.refusal, refusal("options", "unknown field `z`"));
  r = extract(specs, Json::parse(R"({"a":1,"options":{"z":1}})"));
  // Both `a` and `options` are wrong here, and the earlier one is reported although the check
  // would have refused `z`.
  EXPECT_EQ(r.refusal, refusal("a", "invalid type: integer `1`, expected a string"));
  // Not run for a value its type refuses, nor for none.
  r = extract(specs, Json::parse(R"({"a":"x","options":[1],"b":"y"})"));
  // The type refuses the array before the check can see it, so the reason is the type's own text.
  EXPECT_EQ(r.refusal, refusal("options", "invalid type: sequence, expected a map"));
  EXPECT_TRUE(extract(specs, Json::parse(R"({"a":"x","options":null,"b":"y"})")).ok);
  EXPECT_TRUE(extract(specs, Json::parse(R"({"a":"x","options":{"y":1},"b":"y"})")).ok);
}

// Reads each accepted argument through the accessor for its type. `bearer` and `mediaHosts` are
// left out of the body to show how absent optional values read back.
TEST(ExtractArgs, AcceptedValuesReadBackWithTheirTypes) {
  std::vector<ArgSpec> specs = {{"url", T::Text},        {"bearer", T::OptText},      {"maxBytes", T::OptCount},
                                {"maxEdge", T::OptEdge}, {"headers", T::OptFields},   {"body", T::Json},
                                {"proxy", T::Bool},      {"mediaHosts", T::OptTexts}, {"onEvent", T::Channel}};
  // Values built in C++ arrive as signed integers.
  Json body = {{"url", "https://a"}, {"maxBytes", 10}, {"maxEdge", 7},     {"headers", {{"x-a", "1"}, {"x-b", "2"}}},
               {"body", nullptr},    {"proxy", true},  {"onEvent", "chan"}};
  // Json::parse stores a plain 5 as unsigned, while the int literals 10 and 7 are stored as
  // signed. Counts and edges have to accept both forms.
  auto r = extract(specs, body);
  // Fatal on purpose: the lines below dereference `call`, which is empty after a refusal.
  ASSERT_TRUE(r.ok) << r.refusal;
  auto& c = *r.call;
  EXPECT_EQ(c.text("url"), "https://a");
  EXPECT_FALSE(c.opt_text("bearer"));
  EXPECT_EQ(c.opt_count("maxBytes"), 10u);
  EXPECT_EQ(c.opt_edge("maxEdge"), 7u);
  EXPECT_EQ(c.opt_fields("headers")->size(), 2u);
  EXPECT_TRUE(c.json("body").is_null());
  // A JSON null satisfies a Json argument and can be read back, yet `has` reports it as not
  // present. Code that must tell null from a value can rely on `has`, but `has` can't tell null
  // from a missing key.
  EXPECT_FALSE(c.has("body"));
  EXPECT_TRUE(c.flag("proxy"));
  EXPECT_FALSE(c.opt_texts("mediaHosts"));
  EXPECT_TRUE(c.channel("onEvent"));
}

// The string "x" would pass with the resolver that `extract` normally installs. With none set, the
// call is refused with the same text as a value of the wrong type, instead of calling an empty
// function.
TEST(ExtractArgs, WithoutAChannelResolverAChannelIsRefused) {
  auto r = extract({{"onEvent", T::Channel}}, Json::parse(R"({"onEvent":"x"})"), false);
  EXPECT_EQ(r.refusal, refusal("onEvent", "invalid type: string \"x\", expected a channel"));
}

// Pins how a value is quoted inside refusal texts. Floats use the JSON writer's own form, which is
// why 1e300 comes back with an explicit plus sign in the exponent.
TEST(DescribeJsonValue, ShowsValuesAsTheJsonReaderDoes) {
  EXPECT_EQ(describe_json_value(Json::parse("0.1")), "floating point `0.1`");
  EXPECT_EQ(describe_json_value(Json::parse("1e300")), "floating point `1e+300`");
  EXPECT_EQ(describe_json_value(Json::parse("-2")), "integer `-2`");
  // Strings appear with their JSON escapes, so a quote inside the value can't be taken for its
  // end.
  EXPECT_EQ(describe_json_value(Json("a\"b")), "string \"a\\\"b\"");
  // Invalid UTF-8 in a string never throws.
  EXPECT_EQ(describe_json_value(Json(std::string("\xff"))), "string \"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace nuvra::fw
