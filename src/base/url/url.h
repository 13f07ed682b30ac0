// URLs as the WHATWG URL Standard parses them: the special schemes (http,
// https, ws, wss, ftp, file), other schemes with a host ("nuvra://…") and
// opaque URLs ("mailto:", "blob:", "data:"). Hosts go through IDNA (domain to
// ASCII); IPv4 in all its forms and IPv6 are recognised. Only our own
// serialisation (href) is ever handed to libcurl.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/expected.h"

namespace nuvra::url {

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  HostKind host_kind = HostKind::None;
  std::string host;                   // serialised: "a.example", "1.2.3.4", "[::1]", "" for None and Empty
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  std::string path;                   // serialised path ("/a/b", or the opaque path); href adds "/." where needed
  bool opaque_path = false;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  std::string href() const;
  // "scheme://host[:port]" for http(s), ws(s) and ftp; a "blob:" URL has the
  // origin of the http(s) URL in its path; every other URL (file included)
  // has an opaque origin, serialised "null".
  std::string origin() const;
  // "/path?query".
  std::string path_and_query() const;
};

bool is_special_scheme(std::string_view scheme);

// The scheme's default port (80, 443, …), if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses an absolute URL (UTF-8; malformed UTF-8 is refused); the error text
// is "not a valid URL".
Expected<Url, std::string> parse(std::string_view input);
// Parses `input` against `base`, as a redirect's Location is read.
Expected<Url, std::string> parse(std::string_view input, const Url& base);

}  // namespace nuvra::url
