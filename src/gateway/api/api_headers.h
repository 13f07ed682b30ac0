// Header rules of the API proxy: which caller headers may travel to the API
// (seven names, values of at most 1024 safe bytes), the one standard-error
// line that names the dropped ones, and which response headers travel back.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/headers.h"

namespace nuvra::gateway::api {

using CallerHeaders = std::vector<std::pair<std::string, std::string>>;
using HeaderMap = std::map<std::string, std::string>;  // ascending byte order of names

inline constexpr std::size_t kMaxCallerHeaderValue = 1024;

struct CallerHeaderVerdict {
  HeaderMap accepted;                // lower-case names
  std::vector<std::string> dropped;  // lower-case names, in visiting order
};

// Visits the entries in ascending byte order of their names; a later entry
// replaces an earlier one of the same lower-cased name.
CallerHeaderVerdict sort_caller_headers(const CallerHeaders& headers);

// "[nuvra proxy] dropped request headers: a, b\n". Bytes outside printable
// ASCII, "\" and "," are written as \xNN, so a name can neither end the line
// nor pass for two names.
std::string dropped_headers_line(const std::vector<std::string>& dropped);

// Writes the line to standard error in one write, under a process-wide lock.
void log_dropped_headers(const std::vector<std::string>& dropped);

// The kept response headers: "etag", "retry-after", "x-request-id",
// "content-type", "cache-control", each by its first value, left out when
// that value holds a byte outside tab and 0x20 to 0x7E.
HeaderMap collect_response_headers(const rt::Headers& response_headers);

}  // namespace nuvra::gateway::api
