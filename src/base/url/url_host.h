// Internal to the url module: the host parser (domains through IDNA, IPv4 in
// all its forms, IPv6, opaque hosts) and the host serialisations.
#pragma once

#ifndef NUVRA_BUILDING_URL
#error "base/url/url_host.h is private to nuvra_url"
#endif

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/url/url.h"

namespace nuvra::url::detail {

// `input` is the host text as the URL carries it (UTF-8, still
// percent-encoded); `opaque` is true for non-special schemes. On success the
// serialised host is in `out` and its kind is returned.
std::optional<HostKind> parse_host(std::string_view input, bool opaque, std::string& out);

std::optional<std::uint32_t> parse_ipv4(std::string_view ascii);
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);
void serialize_ipv4(std::uint32_t address, std::string& out);
void serialize_ipv6(const std::array<std::uint16_t, 8>& address, std::string& out);  // without brackets

}  // namespace nuvra::url::detail
