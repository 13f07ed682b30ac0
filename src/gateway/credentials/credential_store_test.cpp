/*
 * Checks the rules that apply before any secret is kept: which text counts as an origin, which
 * records are accepted and in what form they are stored, how stored text is read back, and what a
 * broken lock answers. Most tests call the pure checking functions directly and compare whole
 * error objects, so both code and message are fixed. The commands themselves run only in a child
 * process whose lock has been poisoned first, so the answers expected there are argument errors or
 * the busy error.
 */
#include "gateway/credentials/credential_store.h"

#include <gtest/gtest.h>

#include <string>

#include "gateway/credentials/credential_record.h"

namespace nuvra::gateway::credentials {
namespace {

using fw::Json;

TEST(ServerOrigin, OnlyTheExactAsciiSerialisationOfAnOriginPasses) {
  for (const char* good :
       {"https://api.nuvra.example", "https://api.nuvra.example:8443", "http://127.0.0.1:8787", "http://localhost:3000",
        "http://[::1]:8080", "https://xn--bcher-kva.example", "http://a.example"}) {
    EXPECT_TRUE(is_bare_origin(good)) << good;
  }
  for (const char* bad :
       {"https://api.nuvra.example/", "HTTPS://api.nuvra.example", "https://API.nuvra.example",
        "https://api.nuvra.example:443", "http://a.example:80", " https://a.example", "https://a.example ",
        "api.nuvra.example", "https://user@a.example", "https://u:p@a.example", "https://a.example?x",
        "https://a.example#f",
        "https://b\xc3\xbc"
        "cher.example",
        "data:text/plain,x", "null", "", "file:///tmp", "https://a.example/path", "https://127.000.0.1"}) {
    EXPECT_FALSE(is_bare_origin(bad)) << bad;
  }
  // The origin goes into the account name unchanged, so accepting two spellings of one server
  // would give it two separate entries.
  EXPECT_EQ(session_account_name("https://a.example").value(), "nuvra-session:https://a.example");
  auto refused = session_account_name("https://a.example/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_json(), (Json{{"code", "invalid_argument"}, {"message", "Invalid Nuvra server"}}));
}

// Takes Json for every field so that a case can put a wrong type, such as a number as the token,
// in an otherwise valid record.
Json record(Json token, Json expires, Json account) {
  return Json{{"refreshToken", std::move(token)}, {"expiresAt", std::move(expires)}, {"accountId", std::move(account)}};
}

const Json kShapeError = {{"code", "invalid_argument"},
                          {"message", "A session record is {refreshToken, expiresAt, accountId}"}};
const Json kLengthError = {{"code", "too_long"}, {"message", "A session record is at most 1024 characters"}};

// Folds both results into one Json value for a single comparison. The string "accepted" cannot
// equal an error, which is an object.
Json refusal(const Json& r) {
  auto t = new_session_record_text(r);
  return t ? Json("accepted") : t.error().to_json();
}

TEST(NewSessionRecord, FormsTypesAndFieldRules) {
  struct Case {
    const char* what;
    Json record;
    bool accepted;
  };
  Json extra = record("t", 1, "a");
  extra["more"] = 1;
  Json missing = {{"refreshToken", "t"}, {"expiresAt", 1}};
  // The token cases pin one refused shape: a start of "eyJ" together with exactly two dots. Three
  // dots, no dots, or two dots after "eyK" all pass. The largest expiry is 2^64 - 1, and the blank
  // token includes U+3000, so blankness is not limited to ASCII. Accounts are 1 to 64 hex digits
  // or hyphens, in either case.
  const Case cases[] = {
      {"plain", record("t", 1, "ab-12"), true},
      {"expiry 0", record("t", 0, "a"), true},
      {"largest expiry", record("t", 18446744073709551615ull, "a"), true},
      {"upper-case hex account", record("t", 1, "ABCDEF0123"), true},
      {"64-character account", record("t", 1, std::string(64, 'f')), true},
      {"array form", Json::array({"t", 1, "a"}), true},
      {"token start with three dots", record("eyJhbGc.a.b.c", 1, "a"), true},
      {"two dots after another start", record("eyKhbGc.a.b", 1, "a"), true},
      {"token start without dots", record("eyJ", 1, "a"), true},
      {"extra key", extra, false},
      {"missing key", missing, false},
      {"negative expiry", record("t", -1, "a"), false},
      {"fractional expiry", record("t", 1.5, "a"), false},
      {"expiry as string", record("t", "1", "a"), false},
      {"null expiry", record("t", nullptr, "a"), false},
      {"empty token", record("", 1, "a"), false},
      {"blank token", record(" \t\xe3\x80\x80\n", 1, "a"), false},
      {"token shape", record("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig", 1, "a"), false},
      {"token as number", record(5, 1, "a"), false},
      {"empty account", record("t", 1, ""), false},
      {"65-character account", record("t", 1, std::string(65, 'f')), false},
      {"letter after f", record("t", 1, "abg"), false},
      {"at sign", record("t", 1, "a@b"), false},
      {"low line", record("t", 1, "a_b"), false},
      {"short array", Json::array({"t", 1}), false},
      {"long array", Json::array({"t", 1, "a", "x"}), false},
      {"array out of order", Json::array({1, "t", "a"}), false},
      {"string", "t", false},
      {"null", nullptr, false},
  };
  // Every refusal must give the same error, so the answer does not tell which of the rules was
  // broken.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.record), c.accepted ? Json("accepted") : kShapeError) << c.what;
  }
}

TEST(NewSessionRecord, LengthCountsUtf16UnitsOfTheCompactTextFirst) {
  // The record with an empty token is pure ASCII, so its byte size, 49, is also its UTF-16 length.
  const std::size_t frame = Json(record("", 1, "a")).dump().size();
  // A token of `unit` repeated, padded with "x" so the record is exactly
  // `length` units long, where one unit counts `units` in the compact text.
  auto of_length = [&](std::size_t length, const std::string& unit, std::size_t units) {
    std::string token;
    // For length 1024 there are 975 units to fill: 487 emoji of 2 units and one "x", or 162
    // control characters of 6 units and three "x".
    for (std::size_t i = 0; i < (length - frame) / units; ++i) token += unit;
    token += std::string((length - frame) % units, 'x');
    return record(token, 1, "a");
  };
  // The units separate UTF-16 length from byte length: the emoji is 4 bytes but 2 units, é is 2
  // bytes but 1 unit, and the byte 0x01 grows to a six-character escape in the compact text.
  for (auto [unit, units] :
       {std::pair<const char*, std::size_t>{"x", 1}, {"\xf0\x9f\x98\x80", 2}, {"\x01", 6}, {"\xc3\xa9", 1}}) {
    SCOPED_TRACE(unit);
    EXPECT_EQ(refusal(of_length(1024, unit, units)), "accepted");
    EXPECT_EQ(refusal(of_length(1025, unit, units)), kLengthError);
  }
  // The length comes before the content: an over-long record with an extra
  // key is too long, not ill-formed.
  Json big = of_length(1020, "x", 1);
  // The record of 1020 units fits by itself; the extra member adds 13 and brings it to 1033.
  big["extra"] = true;
  EXPECT_EQ(refusal(big), kLengthError);
}

TEST(NewSessionRecord, StoredTextIsCanonical) {
  Json r = {{"accountId", "a"}, {"refreshToken", "q\"\\\b\f\n\r\t\x01\x1f\x7f\xc3\xa9/"}, {"expiresAt", 42}};
  EXPECT_EQ(new_session_record_text(r).value(),
            "{\"refreshToken\":\"q\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9/"
            "\",\"expiresAt\":42,\"accountId\":\"a\"}");
}

TEST(SessionRecordText, ReadsOneValueAndRefusesRepeatedKeys) {
  EXPECT_TRUE(parse_session_record_text(" {\"refreshToken\":\"t\",\"expiresAt\":1,\"accountId\":\"a\"} \n"));
  EXPECT_TRUE(parse_session_record_text("[\"t\",1,\"a\"]"));
  // A repeated key is refused even when both values agree. 1e3 is refused although it equals a
  // whole number, and 18446744073709551616 is 2^64, one more than the largest expiry.
  for (const char* bad : {"", "{}", "null", "{\"refreshToken\":\"t\",\"expiresAt\":1,\"accountId\":\"a\"}{}",
                          "{\"refreshToken\":\"t\",\"expiresAt\":1,\"accountId\":\"a\",\"accountId\":\"a\"}",
                          "{\"refreshToken\":\"t\",\"expiresAt\":1e3,\"accountId\":\"a\"}",
                          "{\"refreshToken\":\"t\",\"expiresAt\":18446744073709551616,\"accountId\":\"a\"}",
                          "{\"refreshToken\":\"t\",\"expiresAt\":1,\"accountId\":\"a\""}) {
    EXPECT_FALSE(parse_session_record_text(bad)) << bad;
  }
}

// A broken lock is permanent for the process, so the check runs in a child.
int check_broken_lock() {
  credential_store_lock().poison();
  Json busy = {{"code", "keychain"}, {"message", "Credential store is busy"}};
  Json bad_origin = {{"code", "invalid_argument"}, {"message", "Invalid Nuvra server"}};
  // For sign-in commands a bad origin or an ill-formed record wins over the broken lock; only
  // valid arguments reach the busy answer.
  bool ok = session_refresh_read("https://a.example/").error().to_json() == bad_origin &&
            session_refresh_write("https://a.example", Json(5)).error().to_json() == kShapeError &&
            session_refresh_read("https://a.example").error().to_json() == busy &&
            session_refresh_clear("https://a.example").error().to_json() == busy &&
            session_refresh_write("https://a.example", record("t", 1, "a")).error().to_json() == busy &&
            // The API-key commands report the lock before the namespace.
            read_api_key("https://a.example/").error() == "Credential store is busy" &&
            store_api_key("bad", std::nullopt).error() == "Credential store is busy" &&
            store_api_key("https://a.example", "k").error() == "Credential store is busy";
  // The exit status is the only result the parent test looks at.
  return ok ? 0 : 1;
}

TEST(CredentialStoreLock, BrokenLockAnswersBusyAfterTheArgumentsOfSignInCommands) {
  EXPECT_EXIT(std::exit(check_broken_lock()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nuvra::gateway::credentials
