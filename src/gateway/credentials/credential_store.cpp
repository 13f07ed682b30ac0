/*
 * Stores, reads and removes session records and API keys in the system keychain, under account
 * names made of a prefix and a server's bare origin. Each operation is passed as a function to a
 * helper, which takes the one store lock, opens the entry and runs the function while both are
 * held. Session commands check their input before they take the lock and fail with a CommandError;
 * API-key commands check it under the lock and fail with a plain sentence. For both, a missing
 * entry is no error: it reads as null and counts as removed.
 */
#include "gateway/credentials/credential_store.h"

#include "base/url/url.h"
#include "framework/json_text.h"
#include "gateway/credentials/credential_record.h"
#include "gateway/credentials/keychain.h"
#include "runtime/text.h"

namespace nuvra::gateway::credentials {

namespace {

using fw::CommandError;
using fw::Json;
using keychain::Outcome;

constexpr const char* kStoreBusy = "Credential store is busy";
constexpr const char* kInvalidServer = "Invalid Nuvra server";
constexpr const char* kOpenFailed = "Could not open the system credential store";

CommandError keychain_error(const char* message) { return CommandError::make("keychain", message); }

// The overload picks the failure form: a CommandError for the session functions, a std::string for
// the API-key ones.
auto fail(CommandError e) { return make_unexpected(std::move(e)); }
auto fail(const char* sentence) { return make_unexpected(std::string(sentence)); }

CommandError session_write_error(Outcome outcome) {
  // Only this outcome gets its own code, so the page can tell an oversized record from a keychain
  // that failed.
  if (outcome == Outcome::TooLong) return CommandError::make("too_long", "The session record is too long");
  return keychain_error("Could not save the session");
}

// Runs `use` on the keychain entry of a session's account, opened under the
// store's lock.
template <class Use>
Expected<Json, CommandError> on_session_entry(const std::string& account, Use&& use) {
  // Declared before the entry, so the entry is destroyed first and the lock covers its whole life,
  // including the run of `use`.
  auto guard = credential_store_lock().lock();
  if (!guard) return fail(keychain_error(kStoreBusy));
  auto entry = keychain::Entry::open(account);
  if (!entry) return fail(keychain_error(kOpenFailed));
  return use(*entry);
}

// The same for an API key; the API-key commands report a broken lock before
// a bad namespace.
template <class Use>
Expected<Json, std::string> on_api_key_entry(std::string_view ns, Use&& use) {
  auto guard = credential_store_lock().lock();
  if (!guard) return fail(kStoreBusy);
  // Checked before the name is built, so only a bare origin can become part of an account name.
  if (!is_bare_origin(ns)) return fail(kInvalidServer);
  auto entry = keychain::Entry::open(kApiKeyAccountPrefix + std::string(ns));
  if (!entry) return fail(kOpenFailed);
  return use(*entry);
}

}  // namespace

rt::Guarded<CredentialStoreToken>& credential_store_lock() {
  // One lock shared by sessions and API keys; being a function-local static, it is initialised
  // once even if threads race for it.
  static rt::Guarded<CredentialStoreToken> lock;
  return lock;
}

bool is_bare_origin(std::string_view text) {
  auto u = url::parse(text);
  // The text must equal its own serialised origin, so a path or a trailing slash makes it fail.
  // Each server thus has one accepted spelling, and one account name per prefix.
  return u && u->origin() == text;
}

Expected<std::string, CommandError> session_account_name(std::string_view origin) {
  if (!is_bare_origin(origin)) return fail(CommandError::make("invalid_argument", kInvalidServer));
  return kSessionAccountPrefix + std::string(origin);
}

Expected<std::string, CommandError> new_session_record_text(const Json& record) {
  // The length counts what the page sent, extra keys included, before any
  // check of the content.
  if (utf16_length(fw::sorted_json_text(record)) > kMaxSessionRecordLength) {
    return fail(CommandError::make("too_long", "A session record is at most 1024 characters"));
  }
  auto parsed = session_record_from_json(record);
  // The order matters: the field rules may look at the record only once it has parsed.
  if (!parsed || !session_record_fields_valid(*parsed)) {
    return fail(CommandError::make("invalid_argument", "A session record is {refreshToken, expiresAt, accountId}"));
  }
  // The record is rebuilt from its fields, so one sent as an array is stored as an object too.
  return serialize_session_record(*parsed);
}

Expected<Json, CommandError> session_refresh_write(std::string_view origin, const Json& record) {
  auto account = session_account_name(origin);
  if (!account) return fail(account.error());
  // Both checks come before the lock, so a bad origin or record neither waits for the store nor
  // opens an entry.
  auto text = new_session_record_text(record);
  if (!text) return fail(text.error());

  return on_session_entry(*account, [&](keychain::Entry& entry) -> Expected<Json, CommandError> {
    Outcome outcome = entry.write(*text);
    if (outcome != Outcome::Done) return fail(session_write_error(outcome));
    return Json(nullptr);
  });
}

Expected<Json, CommandError> session_refresh_read(std::string_view origin) {
  auto account = session_account_name(origin);
  if (!account) return fail(account.error());
  return on_session_entry(*account, [](keychain::Entry& entry) -> Expected<Json, CommandError> {
    auto read = entry.read();
    // Nothing saved is an ordinary answer, kept apart from a keychain that could not be read.
    if (read.outcome == Outcome::NotFound) return Json(nullptr);
    if (read.outcome != Outcome::Done) return fail(keychain_error("Could not read the saved session"));
    // Checks shape and types but not the field rules, so a stored record that breaks only those is
    // still returned.
    auto record = parse_session_record_text(read.text);
    if (!record) {
      // A damaged record reads as none, and is gone afterwards.
      (void)entry.remove();
      return Json(nullptr);
    }
    return session_record_json(*record);
  });
}

Expected<Json, CommandError> session_refresh_clear(std::string_view origin) {
  auto account = session_account_name(origin);
  if (!account) return fail(account.error());
  return on_session_entry(*account, [](keychain::Entry& entry) -> Expected<Json, CommandError> {
    Outcome outcome = entry.remove();
    // Accepting NotFound lets the page clear a session twice, or one never saved, without an
    // error.
    if (outcome != Outcome::Done && outcome != Outcome::NotFound) {
      return fail(keychain_error("Could not remove the saved session"));
    }
    return Json(nullptr);
  });
}

Expected<Json, std::string> store_api_key(std::string_view ns, const std::optional<std::string>& value) {
  return on_api_key_entry(ns, [&](keychain::Entry& entry) -> Expected<Json, std::string> {
    // Presence decides, not content: an empty string is written as a value, and only an absent one
    // removes the entry.
    if (value) {
      if (entry.write(*value) != Outcome::Done) return fail("Could not save sign-in in the system credential store");
    } else {
      Outcome outcome = entry.remove();
      if (outcome != Outcome::Done && outcome != Outcome::NotFound) return fail("Could not remove the saved sign-in");
    }
    return Json(nullptr);
  });
}

Expected<Json, std::string> read_api_key(std::string_view ns) {
  return on_api_key_entry(ns, [](keychain::Entry& entry) -> Expected<Json, std::string> {
    auto read = entry.read();
    if (read.outcome == Outcome::NotFound) return Json(nullptr);
    if (read.outcome != Outcome::Done) return fail("Could not read the saved sign-in");
    // Handed back as stored, without parsing, unlike a session record.
    return Json(std::move(read.text));
  });
}

}  // namespace nuvra::gateway::credentials
