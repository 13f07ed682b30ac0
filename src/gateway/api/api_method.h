// HTTP method names as the page gives them: upper-cased with the full
// Unicode case mapping, then accepted only as an RFC 9110 token.
#pragma once

#include <string>
#include <string_view>

#include "runtime/expected.h"

namespace nuvra::gateway::api {

// The method to send ("patch" gives "PATCH"; extension tokens pass), or
// "invalid method: " followed by the text exactly as given (at most its
// first 256 bytes).
Expected<std::string, std::string> parse_http_method(std::string_view text);

bool is_http_token(std::string_view s);

}  // namespace nuvra::gateway::api
