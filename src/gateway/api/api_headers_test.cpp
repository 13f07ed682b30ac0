/*
 * Pins down how the API proxy filters headers and writes its answers: which caller headers are
 * accepted or dropped, how dropped names are reported on one line, which response headers are
 * kept, and the exact JSON text of an answer. Results are compared with literal values, so a
 * change in an allowed name, an escape or the member order shows up here. The last test holds two
 * ways of producing the same JSON against each other, byte for byte.
 */
#include "gateway/api/api_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/api/api_response.h"
#include "runtime/text.h"

namespace nuvra::gateway::api {
namespace {

using Names = std::vector<std::string>;
using fw::Json;

TEST(CallerHeaders, AllowedNamesPassLowerCasedOthersAreDropped) {
  auto v = sort_caller_headers({{"X-Trace", "1"}, {"If-Match", "\"e\""}, {"accept-language", "de"}});
  EXPECT_EQ(v.accepted, (HeaderMap{{"accept-language", "de"}, {"if-match", "\"e\""}}));
  EXPECT_EQ(v.dropped, Names{"x-trace"});
}

// Only the value varies here. 1024 bytes is the longest that passes; line feed, carriage return,
// NUL and DEL are refused, while tab, bytes above ASCII and the empty value pass.
TEST(CallerHeaders, ValueRules) {
  struct Case {
    const char* name;
    // A std::string, so that the NUL case can carry a zero byte in its middle; its explicit length
    // of 3 keeps it from ending after "a".
    std::string value;
    bool kept;
  } cases[] = {
      {"1024 bytes", std::string(1024, 'k'), true},
      {"1025 bytes", std::string(1025, 'k'), false},
      {"line feed", "a\nb", false},
      {"carriage return", "a\rb", false},
      {"DEL", "a\x7f", false},
      {"NUL", std::string("a\0b", 3), false},
      {"tab", "a\tb", true},
      {"UTF-8 bytes", "\xC3\xA9", true},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    auto v = sort_caller_headers({{"idempotency-key", c.value}});
    EXPECT_EQ(v.accepted.count("idempotency-key") == 1, c.kept) << c.name;
    // A refused value is reported under its header's name, just like a name that is not allowed.
    EXPECT_EQ(v.dropped.size(), c.kept ? 0u : 1u) << c.name;
  }
}

TEST(CallerHeaders, NeverLetsProtocolHeadersThrough) {
  auto v = sort_caller_headers(
      {{"Accept", "x"}, {"Authorization", "Bearer t"}, {"Host", "h"}, {"Content-Type", "text/plain"}, {"Cookie", "c"}});
  EXPECT_TRUE(v.accepted.empty());
  // Sorted by name, not in the order given: Host came third and is listed last.
  EXPECT_EQ(v.dropped, (Names{"accept", "authorization", "content-type", "cookie", "host"}));
}

TEST(CallerHeaders, LaterSpellingReplacesEarlier) {
  // "IF-MATCH" sorts before "if-match" in byte order, so the lower-case one wins.
  auto v = sort_caller_headers({{"if-match", "second"}, {"IF-MATCH", "first"}});
  EXPECT_EQ(v.accepted, (HeaderMap{{"if-match", "second"}}));
}

TEST(DroppedHeadersLine, OneLineWithNamesThatCannotForgeOthers) {
  EXPECT_EQ(dropped_headers_line({"x-trace"}), "[nuvra proxy] dropped request headers: x-trace\n");
  EXPECT_EQ(dropped_headers_line({"a", "b"}), "[nuvra proxy] dropped request headers: a, b\n");
  // One name each with a line break, a comma and an escape byte. The comma is escaped because ", "
  // separates names, and the backslash becomes \x5c so that a literal one cannot pass for an
  // escape.
  const std::string forged = dropped_headers_line({"x\n[nuvra proxy] fake", "a, b", "\x1b[2j\\"});
  EXPECT_EQ(forged, "[nuvra proxy] dropped request headers: x\\x0a[nuvra proxy] fake, a\\x2c b, \\x1b[2j\\x5c\n");
  EXPECT_EQ(std::count(forged.begin(), forged.end(), '\n'), 1);
}

TEST(ResponseHeaders, KeptNamesOnlyFirstValueVisibleAscii) {
  // Location and Set-Cookie are not kept names, and the Cache-Control value holds the byte 0x80.
  // The two spellings of X-Request-Id count as one header, of which the first value, r1, stays.
  rt::Headers h = {{"ETag", "\"v1\""},
                   {"Location", "https://elsewhere/"},
                   {"X-Request-Id", "r1"},
                   {"x-request-id", "second"},
                   {"Cache-Control", "max-age=\x80"},
                   {"Set-Cookie", "s=1"},
                   {"Retry-After", "7"},
                   {"content-type", "application/json; charset=utf-8"}};
  EXPECT_EQ(collect_response_headers(h), (HeaderMap{{"content-type", "application/json; charset=utf-8"},
                                                    {"etag", "\"v1\""},
                                                    {"retry-after", "7"},
                                                    {"x-request-id", "r1"}}));
}

TEST(ApiResponseJson, MembersInOrder) {
  EXPECT_EQ(serialize_api_response({204, "", {}}), R"({"status":204,"body":"","headers":{}})");
  // A body that is itself JSON stays a string with its quotes escaped, and headers given out of
  // order come out sorted.
  EXPECT_EQ(
      serialize_api_response({200, "{\"a\":1}\n\xC3\xA9", {{"x-request-id", "1"}, {"etag", "e"}}}),
      "{\"status\":200,\"body\":\"{\\\"a\\\":1}\\n\xC3\xA9\",\"headers\":{\"etag\":\"e\",\"x-request-id\":\"1\"}}");
  EXPECT_EQ(api_response_json({404, "no", {{"etag", "e"}}}),
            (Json{{"status", 404}, {"body", "no"}, {"headers", {{"etag", "e"}}}}));
}

// The answer text written once from the body's bytes is the text the page
// got when it was made from the decoded body, a value and its dump.
TEST(ApiResponseJson, TextWrittenFromTheBytesEqualsTheDumpOfTheValue) {
  const HeaderMap headers = {{"content-type", "text/plain"}, {"etag", "\"q\\\""}, {"x-request-id", "r-1"}};
  // Covers the empty body, control bytes, the separators U+2028 and U+2029, malformed UTF-8 (a bad
  // continuation, an encoded surrogate, a cut-off sequence) and a long run of a byte that UTF-8
  // never uses.
  const std::vector<std::string> bodies = {
      "",
      "{\"a\":[1,\"\xC3\xA9\"]}\n",
      std::string("\x00\x01\x1f\x7f\x00", 5),
      "\xE2\x80\xA8\xE2\x80\xA9",
      "bad \xC3( \xED\xA0\x80 \xF0\x9F\x8E",
      std::string(70000, '\xFF') + "tail",
  };
  for (std::uint16_t status : {200, 404}) {
    for (const auto& body : bodies) {
      const std::string before = api_response_json({status, rt::utf8_lossy(body), headers})
                                     .dump(-1, ' ', false, fw::Json::error_handler_t::replace);
      const ApiResponseText text(status, body, headers);
      const std::string written = text.write();
      // Compared with == inside EXPECT_TRUE so that a failure prints at most 40 bytes of the body,
      // not two huge strings.
      EXPECT_TRUE(written == before) << testing::PrintToString(body.substr(0, 40));
      // send_api_request_text sizes its memory lease from size() before it calls write(), so the
      // two must agree.
      EXPECT_EQ(text.size(), written.size());
      EXPECT_EQ(written.capacity(), written.size());  // one buffer of the exact size
    }
  }
}

}  // namespace
}  // namespace nuvra::gateway::api
