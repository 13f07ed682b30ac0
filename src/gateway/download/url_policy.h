// The URL policy every URL fetched for the page must pass: https only, no
// user name or password, and either its origin is an allowed origin or its
// host (a domain name without a port of its own) matches a host pattern.
// Also the test of API URLs against the declared API origins.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/url/url.h"
#include "framework/command_error.h"
#include "runtime/expected.h"

namespace nuvra::gateway::download {

struct UrlPolicy {
  std::vector<std::string> allowed_origins;  // ASCII origins, compared exactly
  std::vector<std::string> host_patterns;    // "*.domain" or an exact host, lower case
  bool allow_loopback = false;               // plain http to loopback hosts
};

// Copies both lists; the patterns' ASCII letters are lower-cased.
UrlPolicy new_url_policy(std::vector<std::string> origins, std::vector<std::string> patterns,
                         bool allow_loopback = false);

// "*.domain" matches one or more labels before the domain, never the domain
// itself (nor anything for a bare "*."); any other pattern matches exactly.
// ASCII letters compare without case.
bool host_matches_pattern(std::string_view host, std::string_view pattern);
// True when one of the patterns admits the host.
bool match_host_pattern(const std::vector<std::string>& patterns, std::string_view host);

// "localhost", "127.0.0.1" or "[::1]", as the parser serialises hosts.
bool is_loopback_host(const url::Url& u);

// host_not_allowed "host not allowed", no status.
fw::CommandError host_not_allowed_error();

// Trims white space off the text and answers the parsed URL, or invalid_url
// "not a valid URL", not_https "only https URLs are allowed" (plain http
// passes for loopback hosts when the policy allows loopback),
// host_not_allowed "host not allowed".
Expected<url::Url, fw::CommandError> check_url_policy(const UrlPolicy& policy, std::string_view text);

// An http(s) URL without user name or password whose origin is one of the
// declared API origins, or, with `allow_loopback`, whose host is a loopback
// host. Never fails.
bool is_allowed_api_url(const std::vector<std::string>& origins, bool allow_loopback, std::string_view text);
// The same test on a URL already parsed.
bool is_allowed_api_url(const std::vector<std::string>& origins, bool allow_loopback, const url::Url& u);

}  // namespace nuvra::gateway::download
