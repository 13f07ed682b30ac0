// The URL parser and the URL policy on arbitrary bytes. Besides not crashing:
// an accepted URL serialises to printable ASCII that parses back to the same
// href, origin and host; libcurl reads that href as the same host and port;
// whatever the policy admits is https, without credentials, and listed.
// With a 0xFF byte in the input (never part of UTF-8), the bytes before it
// are a base URL and the bytes after it a reference against that base.
#include <curl/curl.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url/url.h"
#include "gateway/download/url_policy.h"

namespace {

using nuvra::url::HostKind;
using nuvra::url::Url;

void require(bool ok) {
  if (!ok) std::abort();
}

void check_serialisation(const Url& u) {
  const std::string href = u.href();
  for (char ch : href) {
    auto c = static_cast<unsigned char>(ch);
    require((c > 0x20 && c < 0x7F) || (c == ' ' && u.opaque_path));
  }
  auto again = nuvra::url::parse(href);
  require(again.has_value());
  require(again->href() == href);
  require(again->origin() == u.origin());
  require(again->host_kind == u.host_kind && again->host == u.host && again->port == u.port);
  require(again->username == u.username && again->password == u.password);
}

void check_curl_reads_the_same_host(const Url& u) {
  if (u.scheme != "http" && u.scheme != "https") return;
  CURLU* h = curl_url();
  if (curl_url_set(h, CURLUPART_URL, u.href().c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      require(u.host == host);
      require(std::to_string(u.port.value_or(*nuvra::url::default_port(u.scheme))) == port);
    }
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(h);
}

void check_policy(std::string_view text) {
  static const auto policy = nuvra::gateway::download::new_url_policy(
      {"https://api.example.net", "https://127.0.0.1:8443", "http://127.0.0.1:8080"}, {"*.example.com", "cdn.example"},
      true);
  auto r = nuvra::gateway::download::check_url_policy(policy, text);
  if (r) {
    require(r->scheme == "https" || (r->scheme == "http" && nuvra::gateway::download::is_loopback_host(*r)));
    require(r->username.empty() && r->password.empty());
    const std::string origin = r->origin();
    bool listed = false;
    for (const auto& o : policy.allowed_origins) listed = listed || o == origin;
    require(listed || (r->host_kind == HostKind::Domain && !r->port &&
                       nuvra::gateway::download::match_host_pattern(policy.host_patterns, r->host)));
    check_serialisation(*r);
    // What passed must pass again from its own serialisation.
    require(nuvra::gateway::download::check_url_policy(policy, r->href()).has_value());
  } else {
    const auto& code = r.error().code;
    require(code == "invalid_url" || code == "not_https" || code == "host_not_allowed");
  }
  (void)nuvra::gateway::download::is_allowed_api_url(policy.allowed_origins, true, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto split = text.find('\xFF');
  if (split != std::string_view::npos) {
    auto base = nuvra::url::parse(text.substr(0, split));
    if (!base) return 0;
    auto u = nuvra::url::parse(text.substr(split + 1), *base);
    if (u) {
      check_serialisation(*u);
      check_curl_reads_the_same_host(*u);
    }
    return 0;
  }
  auto u = nuvra::url::parse(text);
  if (u) {
    check_serialisation(*u);
    check_curl_reads_the_same_host(*u);
  }
  check_policy(text);
  return 0;
}
