/*
 * Turns session records from JSON or keychain text into SessionRecord and back. Text is first
 * parsed with repeated keys refused, then takes the same path as a JSON value: the shape is
 * checked and from_parts checks the types. The field rules are a separate step that reading does
 * not run, so a caller storing a new record must call session_record_fields_valid itself.
 */
#include "gateway/credentials/credential_record.h"

#include <algorithm>

#include "framework/json_text.h"
#include "runtime/json_number.h"
#include "runtime/json_reader.h"
#include "runtime/text.h"

namespace nuvra::gateway::credentials {

namespace {

constexpr std::size_t kMaxAccountId = 64;

// Both accepted forms end here. One value of the wrong type, or an expiry that is not an unsigned
// number, refuses the whole record.
std::optional<SessionRecord> from_parts(const fw::Json& token, const fw::Json& expires, const fw::Json& account) {
  if (!token.is_string() || !account.is_string()) return std::nullopt;
  auto e = rt::json_unsigned(expires);
  if (!e) return std::nullopt;
  return SessionRecord{token.get<std::string>(), *e, account.get<std::string>()};
}

// The encoded start of a JSON object whose first key begins with a letter
// ("{\"" and a letter in base64url) and exactly two dots: a token header.
bool has_token_shape(std::string_view t) {
  return t.size() >= 3 && t.substr(0, 3) == "eyJ" && std::count(t.begin(), t.end(), '.') == 2;
}

// Checks characters only; where the hyphens stand is not looked at.
bool is_account_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

}  // namespace

std::optional<SessionRecord> session_record_from_json(const fw::Json& value) {
  if (value.is_array()) {
    if (value.size() != 3) return std::nullopt;
    return from_parts(value[0], value[1], value[2]);
  }
  // A size of three together with the three lookups below rules out extra keys.
  if (!value.is_object() || value.size() != 3) return std::nullopt;
  auto t = value.find("refreshToken"), e = value.find("expiresAt"), a = value.find("accountId");
  if (t == value.end() || e == value.end() || a == value.end()) return std::nullopt;
  return from_parts(*t, *e, *a);
}

std::optional<SessionRecord> parse_session_record_text(std::string_view text) {
  // A record with a key given twice, at any depth, is not one record.
  rt::JsonReadOptions o;
  o.refuse_duplicates = true;
  auto value = rt::read_json(text, o);
  if (!value) return std::nullopt;
  return session_record_from_json(*value);
}

bool session_record_fields_valid(const SessionRecord& r) {
  // Trimming serves only this test; a token with white space around it keeps it.
  if (rt::trim_unicode_whitespace(r.refresh_token).empty() || has_token_shape(r.refresh_token)) return false;
  if (r.account_id.empty() || r.account_id.size() > kMaxAccountId) return false;
  return std::all_of(r.account_id.begin(), r.account_id.end(), is_account_char);
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    // Continuation bytes (0x80 to 0xBF) are skipped. "é" (C3 A9) counts 1; an emoji (F0 9F 98 80)
    // counts 1 here and 1 more below, so 2.
    if ((c & 0xC0) != 0x80) ++units;  // each character starts once
    if (c >= 0xF0) ++units;           // four bytes: a surrogate pair
  }
  return units;
}

std::string serialize_session_record(const SessionRecord& r) {
  // Joined by hand to fix the key order; sorted_json_text supplies the quotes and escapes of the
  // two strings.
  return "{\"refreshToken\":" + fw::sorted_json_text(r.refresh_token) +
         ",\"expiresAt\":" + std::to_string(r.expires_at) + ",\"accountId\":" + fw::sorted_json_text(r.account_id) +
         "}";
}

fw::Json session_record_json(const SessionRecord& r) {
  return fw::Json{{"refreshToken", r.refresh_token}, {"expiresAt", r.expires_at}, {"accountId", r.account_id}};
}

}  // namespace nuvra::gateway::credentials
