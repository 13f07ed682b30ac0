// The bridge's rules as plain functions: which documents belong to the
// bundle, how a call's URL names its command, which header fields are the
// page's own, how a channel argument is written, and the key comparison.
#pragma once

#ifndef NUVRA_BUILDING_PLATFORM_LINUX
#error "platform/linux/ipc_rules.h is private to nuvra_platform_linux"
#endif

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/values.h"

namespace nuvra::platform::linux_gtk {

// The bundle is served under this scheme and host only.
inline constexpr std::string_view kAppScheme = "nuvra";
inline constexpr std::string_view kBundleOrigin = "nuvra://localhost";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kIpcBase = "ipc://localhost/";

// Header fields the bridge script adds to every call.
inline constexpr std::string_view kKeyHeader = "Nuvra-Invoke-Key";
inline constexpr std::string_view kHeaderNamesHeader = "Nuvra-Header-Names";
inline constexpr std::string_view kChannelCountsHeader = "Nuvra-Channel-Counts";

// True for "nuvra://localhost" and everything below it (never a look-alike
// such as "nuvra://localhost.evil/" or "nuvra://localhost@x/").
bool is_bundle_uri(std::string_view uri);

// "ipc://localhost/plugin%3Awindow%7Cshow" -> "plugin:window|show"; nullopt
// for another host, an empty name, a query or a malformed escape.
std::optional<std::string> command_from_ipc_uri(std::string_view uri);

// The page's own header fields: those named (comma-separated, lower case) in
// the names field, in the order the names list them.
Headers page_headers(const Headers& all, std::string_view names);

// A channel argument is the text "__CHANNEL__:" followed by its decimal id.
std::optional<std::uint32_t> channel_id(const Json& value);

// The policy with `source` appended to `directive` (added when missing).
std::string add_policy_source(std::string_view policy, std::string_view directive, std::string_view source);

// Constant-time comparison (the lengths are not secret).
bool secrets_equal(std::string_view a, std::string_view b);

// Random lowercase hexadecimal text of 2 * bytes characters.
std::string random_hex(std::size_t bytes);

}  // namespace nuvra::platform::linux_gtk
