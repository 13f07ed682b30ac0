/*
 * Decides whether a URL may be fetched, working on the parsed URL so that spelling, case and
 * default ports are settled before anything is compared. check_url_policy serves downloads: it
 * tests the scheme, then credentials, then the exact origin, and last the host patterns, and this
 * order decides which error code a URL with several faults gets. is_allowed_api_url answers a
 * plain yes or no for API URLs and knows no patterns. The two treat loopback differently: the
 * first merely lifts its https rule and still wants a match, while the second admits a loopback
 * host outright.
 */
#include "gateway/download/url_policy.h"

#include <algorithm>

#include "runtime/text.h"

namespace nuvra::gateway::download {
namespace {

fw::CommandError policy_error(const char* code, const char* message) { return fw::CommandError::make(code, message); }

}  // namespace

UrlPolicy new_url_policy(std::vector<std::string> origins, std::vector<std::string> patterns, bool allow_loopback) {
  for (auto& p : patterns) p = rt::ascii_lowercase(p);
  return UrlPolicy{std::move(origins), std::move(patterns), allow_loopback};
}

// Lower-cases both sides itself, so it may be called with text that has not been through
// new_url_policy or the parser.
bool host_matches_pattern(std::string_view host_text, std::string_view pattern_text) {
  const std::string host = rt::ascii_lowercase(host_text);
  const std::string pattern = rt::ascii_lowercase(pattern_text);
  if (pattern.size() >= 2 && pattern.compare(0, 2, "*.") == 0) {
    const std::string_view suffix = std::string_view(pattern).substr(2);
    // A bare "*." would admit every host written with a trailing dot.
    if (suffix.empty()) return false;
    // The 2 stands for at least one character and the dot. For "*.example.com" the suffix has 11
    // characters: "a.example.com" has 13 and passes, ".example.com" has 12 and fails. The size
    // test also keeps the subtractions after it from wrapping.
    return host.size() >= suffix.size() + 2 && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0 &&
           host[host.size() - suffix.size() - 1] == '.';
  }
  return host == pattern;
}

bool match_host_pattern(const std::vector<std::string>& patterns, std::string_view host) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return host_matches_pattern(host, p); });
}

bool is_loopback_host(const url::Url& u) {
  return (u.host_kind == url::HostKind::Domain && u.host == "localhost") ||
         (u.host_kind == url::HostKind::Ipv4 && u.host == "127.0.0.1") ||
         (u.host_kind == url::HostKind::Ipv6 && u.host == "[::1]");
}

fw::CommandError host_not_allowed_error() { return policy_error("host_not_allowed", "host not allowed"); }

Expected<url::Url, fw::CommandError> check_url_policy(const UrlPolicy& policy, std::string_view text) {
  auto u = url::parse(rt::trim_unicode_whitespace(text));
  if (!u) return make_unexpected(policy_error("invalid_url", "not a valid URL"));
  const bool loopback_http = policy.allow_loopback && u->scheme == "http" && is_loopback_host(*u);
  if (u->scheme != "https" && !loopback_http) {
    return make_unexpected(policy_error("not_https", "only https URLs are allowed"));
  }
  // Stands before the origin test, so a user name or password is refused on a listed origin too.
  if (!u->username.empty() || !u->password.empty()) return make_unexpected(host_not_allowed_error());
  const std::string origin = u->origin();
  if (std::find(policy.allowed_origins.begin(), policy.allowed_origins.end(), origin) != policy.allowed_origins.end()) {
    return std::move(*u);
  }
  if (u->host_kind == url::HostKind::Domain && !u->port && match_host_pattern(policy.host_patterns, u->host)) {
    return std::move(*u);
  }
  return make_unexpected(host_not_allowed_error());
}

bool is_allowed_api_url(const std::vector<std::string>& origins, bool allow_loopback, std::string_view text) {
  auto u = url::parse(text);
  return u && is_allowed_api_url(origins, allow_loopback, *u);
}

bool is_allowed_api_url(const std::vector<std::string>& origins, bool allow_loopback, const url::Url& u) {
  if (u.scheme != "http" && u.scheme != "https") return false;
  if (!u.username.empty() || !u.password.empty()) return false;
  // Any port passes here and `origins` is not consulted, but the scheme and credential tests above
  // have already been applied.
  if (allow_loopback && is_loopback_host(u)) return true;
  return std::find(origins.begin(), origins.end(), u.origin()) != origins.end();
}

}  // namespace nuvra::gateway::download
