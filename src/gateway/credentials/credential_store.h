// The credential store behind the five keychain commands: sign-in records
// ("nuvra-session:" + origin) and API keys ("nuvra-api-key:" + origin) in the
// system keychain, one process-wide lock around every keychain use, and the
// fixed failure of each step. Sign-in failures are CommandErrors, API-key
// failures plain sentences.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/command_error.h"
#include "framework/json.h"
#include "runtime/expected.h"
#include "runtime/guarded.h"

namespace nuvra::gateway::credentials {

inline constexpr const char* kSessionAccountPrefix = "nuvra-session:";
inline constexpr const char* kApiKeyAccountPrefix = "nuvra-api-key:";
inline constexpr std::size_t kMaxSessionRecordLength = 1024;  // UTF-16 code units

// True when the text is exactly the ASCII serialisation of its own origin.
bool is_bare_origin(std::string_view text);

// "nuvra-session:" + origin, or invalid_argument "Invalid Nuvra server".
Expected<std::string, fw::CommandError> session_account_name(std::string_view origin);

// The checks of a record the page writes, in order: its compact JSON at most
// 1024 UTF-16 code units (extra keys count), then its form, types and field
// rules. Gives the canonical text to store.
Expected<std::string, fw::CommandError> new_session_record_text(const fw::Json& record);

Expected<fw::Json, fw::CommandError> session_refresh_write(std::string_view origin, const fw::Json& record);
Expected<fw::Json, fw::CommandError> session_refresh_read(std::string_view origin);
Expected<fw::Json, fw::CommandError> session_refresh_clear(std::string_view origin);

// A value stores it (the empty text included); none removes the key.
Expected<fw::Json, std::string> store_api_key(std::string_view ns, const std::optional<std::string>& value);
Expected<fw::Json, std::string> read_api_key(std::string_view ns);

// The process-wide lock around every keychain use; it guards no data, only
// the order of keychain operations and the mark of a failed holder.
struct CredentialStoreToken {};
rt::Guarded<CredentialStoreToken>& credential_store_lock();

}  // namespace nuvra::gateway::credentials
