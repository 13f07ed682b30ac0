// The keychain commands against a real gnome-keyring on a private session
// bus: round trips, replacement in place, damaged and unreadable items, a
// locked keyring, and no Secret Service at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/headless_host.h"
#include "support/keyring.h"

namespace nuvra::test {
namespace {

constexpr const char* kOrigin = "https://api.nuvra.example";

// Null is returned both for a null result and for a missing "ok"; the recorded failure is what
// tells them apart.
Json ok(const Json& answer) {
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  return answer.value("ok", Json());
}

// The session commands put an object with code and message here and the API key commands a plain
// sentence, so callers compare with either form.
Json error(const Json& answer) {
  EXPECT_TRUE(answer.contains("error")) << answer.dump();
  return answer.value("error", Json());
}

Json keychain_error(const char* message) { return Json{{"code", "keychain"}, {"message", message}}; }

// Tests declare the keyring before the host, so the bus outlives the host that uses it.
HeadlessHost::Options with_bus(const PrivateKeyring& k) {
  HeadlessHost::Options o;
  o.env = k.host_env();
  return o;
}

// True when `needle` occurs in any file below `root`.
bool found_in_files(const std::filesystem::path& root, const std::string& needle) {
  // Errors land in `ec` instead of being thrown, and a failed open or advance ends the walk. False
  // therefore means that the text was not in the files that were read.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    // The whole file is read as bytes, so a match may span lines or follow a zero byte. The extra
    // parentheses keep this from being parsed as a function declaration.
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Checks both sides of each command: its answer, and the item as the keyring itself holds it.
TEST(CredentialsKeychain, SessionRecordRoundTripReplacesInPlaceAndClears) {
  PrivateKeyring keyring;
  HeadlessHost host(with_bus(keyring));
  // The item's account is a fixed prefix followed by the origin exactly as it was passed.
  const std::string account = std::string("nuvra-session:") + kOrigin;

  EXPECT_EQ(ok(host.call("session_refresh_read", {{"origin", kOrigin}})), nullptr);

  // Keys in another order are stored, and read back, in the record's order.
  Json first = {{"accountId", "0f8e-AB12"}, {"expiresAt", 1767225600}, {"refreshToken", "rt-first"}};
  EXPECT_EQ(ok(host.call("session_refresh_write", {{"origin", kOrigin}, {"record", first}})), nullptr);
  auto items = keyring.items(account);
  ASSERT_EQ(items.size(), 1u);
  // Compared as text, so member order and spacing count as well as the values.
  EXPECT_EQ(items[0].secret, R"({"refreshToken":"rt-first","expiresAt":1767225600,"accountId":"0f8e-AB12"})");
  EXPECT_EQ(items[0].attributes["service"], "com.nuvra.shell");
  EXPECT_EQ(items[0].attributes["account"], account);
  // Read back in the record's own order, whatever order it was written in.
  EXPECT_EQ(ok(host.call("session_refresh_read", {{"origin", kOrigin}})).dump(),
            R"({"refreshToken":"rt-first","expiresAt":1767225600,"accountId":"0f8e-AB12"})");

  // The array form is the same record; writing again replaces the one item.
  Json second = Json::array({"rt-second", 18446744073709551615ull, "abc"});
  EXPECT_EQ(ok(host.call("session_refresh_write", {{"origin", kOrigin}, {"record", second}})), nullptr);
  items = keyring.items(account);
  ASSERT_EQ(items.size(), 1u);
  // The expiry is 2^64-1, the largest unsigned 64-bit value. A signed integer or a double on the
  // way would change it, so the stored digits show that it stayed unsigned. The array's places map
  // to refreshToken, expiresAt and accountId.
  EXPECT_EQ(items[0].secret, R"({"refreshToken":"rt-second","expiresAt":18446744073709551615,"accountId":"abc"})");
  EXPECT_EQ(ok(host.call("session_refresh_read", {{"origin", kOrigin}})),
            (Json{{"refreshToken", "rt-second"}, {"expiresAt", 18446744073709551615ull}, {"accountId", "abc"}}));

  EXPECT_EQ(ok(host.call("session_refresh_clear", {{"origin", kOrigin}})), nullptr);
  EXPECT_TRUE(keyring.items(account).empty());
  EXPECT_EQ(ok(host.call("session_refresh_read", {{"origin", kOrigin}})), nullptr);
  // Nothing to remove is success too.
  EXPECT_EQ(ok(host.call("session_refresh_clear", {{"origin", kOrigin}})), nullptr);
}

TEST(CredentialsKeychain, ApiKeyStoreReadEmptyAndRemove) {
  PrivateKeyring keyring;
  HeadlessHost host(with_bus(keyring));
  // Plain http is accepted as a namespace for this loopback address, and the port becomes part of
  // the account.
  const std::string ns = "http://127.0.0.1:8787";
  const std::string account = "nuvra-api-key:" + ns;

  EXPECT_EQ(ok(host.call("read_api_key", {{"namespace", ns}})), nullptr);
  // The quotes and the final newline must come back unchanged: the value is neither trimmed nor
  // left escaped.
  EXPECT_EQ(ok(host.call("store_api_key", {{"namespace", ns}, {"value", "nv_key \"one\"\n"}})), nullptr);
  EXPECT_EQ(ok(host.call("read_api_key", {{"namespace", ns}})), "nv_key \"one\"\n");
  EXPECT_EQ(ok(host.call("store_api_key", {{"namespace", ns}, {"value", "nv_key_two"}})), nullptr);
  // The second store replaced the first item; a keyring can hold several items, so the count is
  // checked apart from the value.
  EXPECT_EQ(keyring.items(account).size(), 1u);
  EXPECT_EQ(ok(host.call("read_api_key", {{"namespace", ns}})), "nv_key_two");

  // An empty text is an empty item, not an absent one.
  EXPECT_EQ(ok(host.call("store_api_key", {{"namespace", ns}, {"value", ""}})), nullptr);
  EXPECT_EQ(ok(host.call("read_api_key", {{"namespace", ns}})), "");

  // Absent and null both remove; removing nothing succeeds.
  EXPECT_EQ(ok(host.call("store_api_key", {{"namespace", ns}, {"value", nullptr}})), nullptr);
  EXPECT_TRUE(keyring.items(account).empty());
  EXPECT_EQ(ok(host.call("read_api_key", {{"namespace", ns}})), nullptr);
  EXPECT_EQ(ok(host.call("store_api_key", {{"namespace", ns}})), nullptr);
}

TEST(CredentialsKeychain, SessionAndApiKeyOfOneOriginAndOtherOriginsAreApart) {
  PrivateKeyring keyring;
  HeadlessHost host(with_bus(keyring));
  // Differs from kOrigin only in its port, which is enough to make it another origin with items of
  // its own.
  const std::string other = "https://api.nuvra.example:8443";
  Json record = {{"refreshToken", "rt"}, {"expiresAt", 0}, {"accountId", "a"}};
  EXPECT_EQ(ok(host.call("session_refresh_write", {{"origin", kOrigin}, {"record", record}})), nullptr);
  // The same origin has a session by now, but the API key is looked up under another prefix and is
  // still absent.
  EXPECT_EQ(ok(host.call("read_api_key", {{"namespace", kOrigin}})), nullptr);
  EXPECT_EQ(ok(host.call("session_refresh_read", {{"origin", other}})), nullptr);

  EXPECT_EQ(ok(host.call("store_api_key", {{"namespace", kOrigin}, {"value", "k"}})), nullptr);
  EXPECT_EQ(ok(host.call("session_refresh_clear", {{"origin", kOrigin}})), nullptr);
  // Clearing the session left the API key of the same origin in place.
  EXPECT_EQ(ok(host.call("read_api_key", {{"namespace", kOrigin}})), "k");
  EXPECT_EQ(ok(host.call("read_api_key", {{"namespace", other}})), nullptr);
}

TEST(CredentialsKeychain, DamagedRecordReadsAsNoneAndIsRemoved) {
  PrivateKeyring keyring;
  HeadlessHost host(with_bus(keyring));
  const std::string account = std::string("nuvra-session:") + kOrigin;
  // Among these are text that is not JSON, a missing accountId, a refreshToken given twice, a
  // fractional expiry and a complete record with text after it. Each would be easy for a lenient
  // parser to pass or half accept.
  for (const char* damaged : {"not a record", R"({"refreshToken":"a","expiresAt":1})",
                              R"({"refreshToken":"a","refreshToken":"b","expiresAt":1,"accountId":"c"})",
                              R"({"refreshToken":"a","expiresAt":1.5,"accountId":"c"})",
                              R"({"refreshToken":"a","expiresAt":1,"accountId":"c"} x)", ""}) {
    SCOPED_TRACE(damaged);
    keyring.put(account, damaged);
    EXPECT_EQ(ok(host.call("session_refresh_read", {{"origin", kOrigin}})), nullptr);
    // The read itself removed the item, so the read and the clear below meet an empty keyring and
    // must still succeed.
    EXPECT_TRUE(keyring.items(account).empty());
    EXPECT_EQ(ok(host.call("session_refresh_read", {{"origin", kOrigin}})), nullptr);
    EXPECT_EQ(ok(host.call("session_refresh_clear", {{"origin", kOrigin}})), nullptr);
  }
  // A stored record is read leniently: white space around it, any key order,
  // and field rules that only a new record must meet.
  keyring.put(account, " \n{\"accountId\":\"zz@\",\"expiresAt\":7,\"refreshToken\":\"  \"}\t");
  // The blank token and the "@" in the account id come back as stored, and the members return to
  // the record's order.
  EXPECT_EQ(ok(host.call("session_refresh_read", {{"origin", kOrigin}})),
            (Json{{"refreshToken", "  "}, {"expiresAt", 7}, {"accountId", "zz@"}}));
}

TEST(CredentialsKeychain, DataThatIsNotUtf8IsAReadFailureAndStays) {
  PrivateKeyring keyring;
  HeadlessHost host(with_bus(keyring));
  const std::string session = std::string("nuvra-session:") + kOrigin;
  const std::string api = std::string("nuvra-api-key:") + kOrigin;
  // FF never occurs in UTF-8. The record also lacks two members, which alone would count as damage
  // and get it removed, so the encoding has to be checked before the record is judged.
  keyring.put(session, "{\"refreshToken\":\"\xff\"}");
  // C3 opens a two-byte sequence, but 28 is an ordinary "(" and cannot continue it.
  keyring.put(api, "key-\xc3\x28");
  EXPECT_EQ(error(host.call("session_refresh_read", {{"origin", kOrigin}})),
            keychain_error("Could not read the saved session"));
  EXPECT_EQ(error(host.call("read_api_key", {{"namespace", kOrigin}})), "Could not read the saved sign-in");
  // Unlike a damaged record, an item with unreadable bytes is left for its owner.
  EXPECT_EQ(keyring.items(session).size(), 1u);
  EXPECT_EQ(keyring.items(api).size(), 1u);
}

TEST(CredentialsKeychain, LockedKeyringThatCannotBeUnlockedFailsEachOperation) {
  PrivateKeyring keyring;
  HeadlessHost host(with_bus(keyring));
  Json record = {{"refreshToken", "rt"}, {"expiresAt", 1}, {"accountId", "a"}};
  // Both items have to exist before the keyring is locked, otherwise the calls below would meet an
  // empty keyring. ASSERT stops the test if this preparation fails.
  ASSERT_EQ(ok(host.call("session_refresh_write", {{"origin", kOrigin}, {"record", record}})), nullptr);
  ASSERT_EQ(ok(host.call("store_api_key", {{"namespace", kOrigin}, {"value", "k"}})), nullptr);
  keyring.lock_all();

  // Locked items are there but unreadable: never "no record", never removed.
  EXPECT_EQ(error(host.call("session_refresh_read", {{"origin", kOrigin}})),
            keychain_error("Could not read the saved session"));
  // Each operation has its own message here, whereas a store that cannot be reached gives one
  // message for all of them.
  EXPECT_EQ(error(host.call("session_refresh_write", {{"origin", kOrigin}, {"record", record}})),
            keychain_error("Could not save the session"));
  EXPECT_EQ(error(host.call("session_refresh_clear", {{"origin", kOrigin}})),
            keychain_error("Could not remove the saved session"));
  EXPECT_EQ(error(host.call("read_api_key", {{"namespace", kOrigin}})), "Could not read the saved sign-in");
  EXPECT_EQ(error(host.call("store_api_key", {{"namespace", kOrigin}, {"value", "k2"}})),
            "Could not save sign-in in the system credential store");
  // Without a value the command removes, so its failure speaks of removing and not of saving.
  EXPECT_EQ(error(host.call("store_api_key", {{"namespace", kOrigin}})), "Could not remove the saved sign-in");
  // Neither the refused clear nor the refused removal took an item away.
  EXPECT_EQ(keyring.items(std::string("nuvra-session:") + kOrigin).size(), 1u);
  EXPECT_EQ(keyring.items(std::string("nuvra-api-key:") + kOrigin).size(), 1u);
}

// Every keychain command on a bus without a Secret Service, on a bus
// address where nothing listens, and on a bus that never answers.
void expect_store_unreachable(HeadlessHost& host) {
  // The token is distinctive because a caller searches the host's files for it afterwards. It is
  // used both as refresh token and as API key, so one search covers both kinds of write.
  Json record = {{"refreshToken", "rt-unreachable-7c1d"}, {"expiresAt", 1}, {"accountId", "a"}};
  auto open_error = keychain_error("Could not open the system credential store");
  EXPECT_EQ(error(host.call("session_refresh_write", {{"origin", kOrigin}, {"record", record}}, 30s)), open_error);
  EXPECT_EQ(error(host.call("session_refresh_read", {{"origin", kOrigin}}, 30s)), open_error);
  EXPECT_EQ(error(host.call("session_refresh_clear", {{"origin", kOrigin}}, 30s)), open_error);
  // The same sentence as above, but bare, since the API key commands answer without a code.
  const char* sentence = "Could not open the system credential store";
  EXPECT_EQ(error(host.call("store_api_key", {{"namespace", kOrigin}, {"value", "rt-unreachable-7c1d"}}, 30s)),
            sentence);
  EXPECT_EQ(error(host.call("store_api_key", {{"namespace", kOrigin}}, 30s)), sentence);
  EXPECT_EQ(error(host.call("read_api_key", {{"namespace", kOrigin}}, 30s)), sentence);
  // The origin is still checked first.
  EXPECT_EQ(error(host.call("read_api_key", {{"namespace", "https://x.example/"}})), "Invalid Nuvra server");
}

TEST(CredentialsKeychain, NoSecretServiceOnTheBus) {
  PrivateKeyring bus(PrivateKeyring::Mode::BusOnly);
  HeadlessHost host(with_bus(bus));
  // The host's home is searched after this, so the writes in here must have been attempted first.
  expect_store_unreachable(host);
  // Nothing was written anywhere instead.
  EXPECT_FALSE(found_in_files(host.home(), "rt-unreachable-7c1d"));
}

// Bad arguments are answered in each command's form before the keychain is
// needed, so they come back the same without a Secret Service.
TEST(CredentialsKeychain, ArgumentFailuresComeFirstInEachForm) {
  PrivateKeyring bus(PrivateKeyring::Mode::BusOnly);
  HeadlessHost host(with_bus(bus));
  const Json bad_server = {{"code", "invalid_argument"}, {"message", "Invalid Nuvra server"}};
  // Each is a near miss: a trailing slash, an upper-case scheme, the default port written out, a
  // leading blank and no scheme. They are refused rather than normalised, so one server cannot end
  // up under several accounts.
  for (const char* origin : {"https://api.nuvra.example/", "HTTPS://api.nuvra.example", "https://api.nuvra.example:443",
                             " https://api.nuvra.example", "api.nuvra.example"}) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(error(host.call("session_refresh_read", {{"origin", origin}})), bad_server);
    EXPECT_EQ(error(host.call("session_refresh_clear", {{"origin", origin}})), bad_server);
    // The record is null as well, yet the answer is about the server: the origin is checked before
    // the record.
    EXPECT_EQ(error(host.call("session_refresh_write", {{"origin", origin}, {"record", nullptr}})), bad_server);
    EXPECT_EQ(error(host.call("store_api_key", {{"namespace", origin}, {"value", "k"}})), "Invalid Nuvra server");
    EXPECT_EQ(error(host.call("read_api_key", {{"namespace", origin}})), "Invalid Nuvra server");
  }
  Json extra = {{"refreshToken", std::string(1000, 'r')}, {"expiresAt", 1}, {"accountId", "a"}, {"more", 1}};
  // This record has two faults, its length and a fourth member, and the length is reported. As
  // compact JSON it has 1058 characters: 1000 for the token and 58 for names, punctuation and the
  // other values.
  EXPECT_EQ(error(host.call("session_refresh_write", {{"origin", kOrigin}, {"record", extra}})),
            (Json{{"code", "too_long"}, {"message", "A session record is at most 1024 characters"}}));
  // With a short token only the extra member is left to object to.
  extra["refreshToken"] = "r";
  EXPECT_EQ(
      error(host.call("session_refresh_write", {{"origin", kOrigin}, {"record", extra}})),
      (Json{{"code", "invalid_argument"}, {"message", "A session record is {refreshToken, expiresAt, accountId}"}}));
  // A missing argument is the dispatcher's refusal.
  EXPECT_EQ(error(host.call("session_refresh_write", {{"origin", kOrigin}})),
            "invalid args `record` for command `session_refresh_write`: command session_refresh_write missing "
            "required key record");
}

TEST(CredentialsKeychain, NoSessionBusAtAll) {
  TempDir nowhere("nuvra-nobus");
  HeadlessHost::Options o;
  // The folder exists but nothing creates a socket called "none" in it, so the connection is
  // refused by the system and not merely slow.
  o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (nowhere.path() / "none").string();
  HeadlessHost host(o);
  expect_store_unreachable(host);
}

TEST(CredentialsKeychain, HungBusTimesOut) {
  SilentBus silent;
  HeadlessHost::Options o;
  o.env["DBUS_SESSION_BUS_ADDRESS"] = silent.address();
  HeadlessHost host(o);
  auto open_error = keychain_error("Could not open the system credential store");
  // The host has to give up on the bus by itself within these 40 seconds; an answer is expected,
  // not a wait that runs out in the test.
  EXPECT_EQ(error(host.call("session_refresh_read", {{"origin", kOrigin}}, 40s)), open_error);
  // The store's lock was let go: the next command gets its own answer.
  EXPECT_EQ(error(host.call("read_api_key", {{"namespace", kOrigin}}, 40s)),
            "Could not open the system credential store");
}

TEST(CredentialsKeychain, BusNameVariableCannotRedirectSecrets) {
  PrivateKeyring keyring;
  HeadlessHost::Options o = with_bus(keyring);
  // Names another service on the same bus. If the host followed it, the item would not turn up in
  // the keyring below.
  o.env["SECRET_SERVICE_BUS_NAME"] = "org.example.Elsewhere";
  HeadlessHost host(o);
  EXPECT_EQ(ok(host.call("store_api_key", {{"namespace", kOrigin}, {"value", "pinned"}})), nullptr);
  auto items = keyring.items(std::string("nuvra-api-key:") + kOrigin);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].secret, "pinned");
}

TEST(CredentialsKeychain, SecretsReachNoFileAndNoLog) {
  PrivateKeyring keyring;
  HeadlessHost host(with_bus(keyring));
  const std::string key = "nv-secret-api-key-5f2c9a";
  const std::string token = "nv-secret-refresh-token-81d0e7";
  EXPECT_EQ(ok(host.call("store_api_key", {{"namespace", kOrigin}, {"value", key}})), nullptr);
  Json record = {{"refreshToken", token}, {"expiresAt", 1}, {"accountId", "a"}};
  EXPECT_EQ(ok(host.call("session_refresh_write", {{"origin", kOrigin}, {"record", record}})), nullptr);
  // Reading the key back takes the secret through the answer path too before the logs are
  // searched.
  EXPECT_EQ(ok(host.call("read_api_key", {{"namespace", kOrigin}})), key);
  // The host is ended before the search, so files and log lines it writes while shutting down are
  // covered as well.
  host.quit();
  for (const auto& secret : {key, token}) {
    EXPECT_FALSE(found_in_files(host.home(), secret));
    // The keyring file itself is encrypted.
    EXPECT_FALSE(found_in_files(keyring.daemon_home(), secret));
    EXPECT_EQ(host.stderr_text().find(secret), std::string::npos);
  }
}

// Starts twelve writes and twelve reads without waiting in between. Record i pairs token "rt-i"
// with expiry i, so a mixture of two writes, say "rt-3" with 7, would show at once.
TEST(CredentialsKeychain, ConcurrentWritesLeaveOneWholeRecord) {
  PrivateKeyring keyring;
  HeadlessHost host(with_bus(keyring));
  std::vector<int> ids;
  for (int i = 0; i < 12; ++i) {
    Json record = {{"refreshToken", "rt-" + std::to_string(i)}, {"expiresAt", i}, {"accountId", "a"}};
    ids.push_back(host.start_call("session_refresh_write", {{"origin", kOrigin}, {"record", record}}));
    ids.push_back(host.start_call("session_refresh_read", {{"origin", kOrigin}}));
  }
  for (int id : ids) {
    Json answer = host.wait_answer(id, 60s);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    const Json& v = answer["ok"];
    // Writes answer null, and so does a read that comes before the first write; only objects carry
    // a record to check.
    if (v.is_object()) {
      EXPECT_EQ(v["refreshToken"], "rt-" + std::to_string(v["expiresAt"].get<int>()));
    }
  }
  // Which write came last is not fixed, so the test asks only that a single item remains and that
  // its two halves belong together.
  auto items = keyring.items(std::string("nuvra-session:") + kOrigin);
  ASSERT_EQ(items.size(), 1u);
  Json stored = Json::parse(*items[0].secret);
  EXPECT_EQ(stored["refreshToken"], "rt-" + std::to_string(stored["expiresAt"].get<int>()));
}

}  // namespace
}  // namespace nuvra::test
