// Internal to the url module: the host parser (domains through IDNA, IPv4 in
// all its forms, IPv6, opaque hosts) and the host serialisations.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/url.h"

namespace nuvra::url::detail {

struct Host {
  HostKind kind = HostKind::None;
  std::string text;  // serialised
};

// `input` is the host text as the URL carries it (code points, still
// percent-encoded); `opaque` is true for non-special schemes.
std::optional<Host> parse_host(std::u32string_view input, bool opaque);

std::optional<std::uint32_t> parse_ipv4(std::string_view ascii);
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view input);
std::string serialize_ipv4(std::uint32_t address);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);  // without brackets

// Domain to ASCII as the URL Standard runs it (not strict); nullopt on failure.
std::optional<std::string> domain_to_ascii(std::string_view utf8_domain);

}  // namespace nuvra::url::detail
