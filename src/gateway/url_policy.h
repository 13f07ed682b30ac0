// The URL policy every URL fetched for the page must pass: https only, no
// user name or password, and either its origin is an allowed origin or its
// host (a domain name without a port of its own) matches a host pattern.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/command_error.h"
#include "gateway/url.h"
#include "runtime/expected.h"

namespace nuvra::gateway {

struct UrlPolicy {
  std::vector<std::string> allowed_origins;  // ASCII origins
  std::vector<std::string> host_patterns;    // "*.domain" or an exact host
  bool allow_loopback = false;               // plain http to loopback hosts
};

// "*.domain" matches one or more labels before the domain, never the domain
// itself; any other pattern matches exactly. `host` is lower case.
bool host_matches_pattern(std::string_view host, std::string_view pattern);

// Trims the text and answers the parsed URL, or invalid_url "not a valid URL",
// not_https "only https URLs are allowed", host_not_allowed "host not allowed".
Expected<url::Url, fw::CommandError> check_url_policy(const UrlPolicy& policy, std::string_view text);

}  // namespace nuvra::gateway
