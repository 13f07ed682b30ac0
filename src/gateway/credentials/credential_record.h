// The sign-in record kept in the keychain: {refreshToken, expiresAt,
// accountId}. Reading its accepted forms, the field rules a new record must
// meet, and its one canonical text.
#pragma once

#ifndef NUVRA_BUILDING_GATEWAY_CREDENTIALS
#error "gateway/credentials/credential_record.h is private to nuvra_gateway_credentials"
#endif

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/json.h"

namespace nuvra::gateway::credentials {

struct SessionRecord {
  std::string refresh_token;
  std::uint64_t expires_at = 0;
  std::string account_id;
};

// An object with exactly the three keys (any order), or an array of exactly
// three elements in the declared order. Types only; no field rules.
std::optional<SessionRecord> session_record_from_json(const fw::Json& value);

// The keychain text: one JSON value with white space around it and nothing
// else; an object whose keys repeat is refused.
std::optional<SessionRecord> parse_session_record_text(std::string_view text);

// Refresh token not blank and not shaped like a JSON Web Token; account id of
// 1 to 64 hexadecimal digits and hyphens.
bool session_record_fields_valid(const SessionRecord& record);

// {"refreshToken":…,"expiresAt":…,"accountId":…}, compact, in that order.
std::string serialize_session_record(const SessionRecord& record);

fw::Json session_record_json(const SessionRecord& record);

// The number of UTF-16 code units of UTF-8 text (a character outside the
// Basic Multilingual Plane counts two).
std::size_t utf16_length(std::string_view utf8);

}  // namespace nuvra::gateway::credentials
