// Placeholder until the full policy lands.
#include "gateway/url_policy.h"

namespace nuvra::gateway {

bool host_matches_pattern(std::string_view host, std::string_view pattern) {
  if (pattern.size() > 2 && pattern.substr(0, 2) == "*.") {
    // Keeping the dot ties the match to a label boundary: "*.example.com" takes "a.example.com"
    // but not "badexample.com".
    auto suffix = pattern.substr(1);  // ".domain"
    return host.size() > suffix.size() && host.substr(host.size() - suffix.size()) == suffix;
  }
  return host == pattern;
}

Expected<url::Url, fw::CommandError> check_url_policy(const UrlPolicy& policy, std::string_view text) {
  auto u = url::parse(text);
  if (!u) return make_unexpected(fw::CommandError::make("invalid_url", "not a valid URL"));
  if (u->scheme != "https") return make_unexpected(fw::CommandError::make("not_https", "only https URLs are allowed"));
  // Origins are compared as whole strings, so an entry must be spelled exactly as origin() writes
  // it.
  for (const auto& o : policy.allowed_origins) {
    if (u->origin() == o) return *u;
  }
  // The parser drops a default port, so "h:443" under https still reaches the patterns.
  if (!u->port) {
    for (const auto& p : policy.host_patterns) {
      if (host_matches_pattern(u->host, p)) return *u;
    }
  }
  return make_unexpected(fw::CommandError::make("host_not_allowed", "host not allowed"));
}

}  // namespace nuvra::gateway
