// URLs as the WHATWG URL Standard parses them, for the special schemes
// (http, https, ws, wss, file) and the opaque URLs the program meets. Hosts
// go through IDNA (domain to ASCII); IPv4 in all its forms and IPv6 are
// recognised. Only our own serialisation (href) is ever handed to libcurl.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/expected.h"

namespace nuvra::url {

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

struct Url {
  std::string scheme;                 // lower case, without ":"
  std::string username;               // percent-encoded
  std::string password;               // percent-encoded
  HostKind host_kind = HostKind::None;
  std::string host;                   // serialised: "a.example", "1.2.3.4", "[::1]"
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  std::string path;                   // serialised path ("/a/b", or the opaque path)
  bool opaque_path = false;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool is_special() const;
  std::string href() const;
  // "scheme://host[:port]" for http(s)/ws(s) (and "null" for every other
  // scheme, as the standard's ASCII serialisation gives it).
  std::string origin() const;
  // "/path?query".
  std::string path_and_query() const;
};

// The scheme's default port (80, 443, …), if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses an absolute URL; the error text is "not a valid URL".
Expected<Url, std::string> parse(std::string_view input);

}  // namespace nuvra::url
