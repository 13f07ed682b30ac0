// Placeholder until the WHATWG parser lands: accepts scheme:rest only.
#include "gateway/url.h"

#include <cctype>

namespace nuvra::url {

bool Url::is_special() const {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  // Without a host the "//" is left out, so the path follows the scheme's colon directly.
  if (host_kind != HostKind::None) {
    out += "//" + host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// "file" is special by is_special, yet has the origin "null" here. The port appears only when it
// is set.
std::string Url::origin() const {
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss") {
    return scheme + "://" + host + (port ? ":" + std::to_string(*port) : "");
  }
  return "null";
}

// The fragment is left out.
std::string Url::path_and_query() const { return path + (query ? "?" + *query : ""); }

Expected<Url, std::string> parse(std::string_view input) {
  auto colon = input.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(input[0]))) {
    return make_unexpected(std::string("not a valid URL"));
  }
  Url u;
  for (char c : input.substr(0, colon)) u.scheme += char(std::tolower(static_cast<unsigned char>(c)));
  u.path = std::string(input.substr(colon + 1));
  u.opaque_path = true;
  return u;
}

}  // namespace nuvra::url
