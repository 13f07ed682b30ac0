/*
 * Filters headers in both directions of the API proxy against fixed name lists. Caller headers are
 * split into accepted and dropped by sort_caller_headers, and the dropped names can then go to
 * log_dropped_headers, which writes them as one escaped line to standard error. Response headers
 * are looked up by kept name, so others are passed over silently.
 */
#include "gateway/api/api_headers.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>

#include "runtime/fd.h"
#include "runtime/headers.h"
#include "runtime/text.h"

namespace nuvra::gateway::api {

namespace {

// Names are compared after lower-casing, so entries here must be in lower case to match.
constexpr std::array<std::string_view, 7> kAllowedCallerHeaders = {"if-match",
                                                                   "if-none-match",
                                                                   "idempotency-key",
                                                                   "accept-language",
                                                                   "x-nuvra-client-ui",
                                                                   "x-nuvra-install-bucket",
                                                                   "x-nuvra-client-capabilities"};

constexpr std::array<std::string_view, 5> kKeptResponseHeaders = {"etag", "retry-after", "x-request-id", "content-type",
                                                                  "cache-control"};

}  // namespace

CallerHeaderVerdict sort_caller_headers(const CallerHeaders& headers) {
  std::vector<const std::pair<std::string, std::string>*> order;
  order.reserve(headers.size());
  for (const auto& h : headers) order.push_back(&h);
  // Sorts by the name as the caller spelled it, and upper-case letters come first: "If-Match" is
  // visited before "if-match", whose value then wins if both pass. The stable sort keeps the
  // caller's order for identical names, so the last of those wins.
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });

  CallerHeaderVerdict v;
  for (const auto* h : order) {
    std::string name = rt::ascii_lowercase(h->first);
    const bool allowed =
        std::find(kAllowedCallerHeaders.begin(), kAllowedCallerHeaders.end(), name) != kAllowedCallerHeaders.end();
    // An allowed name with an overlong or malformed value is dropped too, and is logged like an
    // unknown name.
    if (allowed && h->second.size() <= kMaxCallerHeaderValue && rt::is_http_field_value(h->second)) {
      // Assignment rather than emplace, because emplace would keep the earlier value of a repeated
      // name.
      v.accepted[std::move(name)] = h->second;
    } else {
      v.dropped.push_back(std::move(name));
    }
  }
  return v;
}

std::string dropped_headers_line(const std::vector<std::string>& dropped) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line = "[nuvra proxy] dropped request headers: ";
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    if (i) line += ", ";
    for (char c : dropped[i]) {
      // A plain char may be negative for bytes from 0x80 up, which would break the range test and
      // the table index below.
      const auto u = static_cast<unsigned char>(c);
      // The backslash is escaped as well, so a literal "\x2c" in a name cannot be confused with an
      // escaped comma.
      if (u < 0x20 || u > 0x7E || c == '\\' || c == ',') {
        line += "\\x";
        // High four bits, then low four: a comma is 0x2c, so it becomes "\x2c".
        line.push_back(kHex[u >> 4]);
        line.push_back(kHex[u & 15]);
      } else {
        line.push_back(c);
      }
    }
  }
  line.push_back('\n');
  return line;
}

void log_dropped_headers(const std::vector<std::string>& dropped) {
  if (dropped.empty()) return;
  static std::mutex mu;
  // Built before the lock is taken, so other threads wait only for the output itself.
  const std::string line = dropped_headers_line(dropped);
  std::lock_guard lk(mu);
  // The write below goes straight to the descriptor, past stdio's buffer; flushing first keeps
  // earlier stderr text ahead of this line.
  std::fflush(stderr);
  (void)rt::write_all(STDERR_FILENO, line);
}

HeaderMap collect_response_headers(const rt::Headers& response_headers) {
  HeaderMap kept;
  for (auto name : kKeptResponseHeaders) {
    const std::string* value = rt::find_header(response_headers, name);
    // A header that is absent or has an unfit value is left out, with no empty entry in its place.
    if (value && rt::is_ascii_field_value(*value)) kept.emplace(std::string(name), *value);
  }
  return kept;
}

}  // namespace nuvra::gateway::api
