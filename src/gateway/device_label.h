// The device label: the platform word, ", " and a six-hex-digit fingerprint
// of the machine's host name (never the name itself), or the platform word
// alone when no host name is found.
#pragma once

#ifndef NUVRA_BUILDING_GATEWAY
#error "gateway/device_label.h is private to nuvra_gateway"
#endif

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::gateway {

inline constexpr const char* kPlatformWord = "linux";

// SipHash-1-3 with both keys zero.
std::uint64_t siphash13_zero_key(std::string_view bytes);

// The label for the host name sources in their order of precedence:
// "COMPUTERNAME", "HOSTNAME", the content of "/etc/hostname". A source is
// present when it exists and is valid UTF-8; the first present one decides.
std::string device_label_from(const std::optional<std::string>& computername,
                              const std::optional<std::string>& hostname,
                              const std::optional<std::string>& hostname_file);

// The content of a host name file (a link is followed): none unless it is a
// regular file of at most 64 KiB, read without waiting.
std::optional<std::string> read_hostname_file(const std::filesystem::path& path);

// Reads the sources afresh.
std::string device_label();

}  // namespace nuvra::gateway
