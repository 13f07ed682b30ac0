// minisign signatures: the public-key file (as the updater's Base64 text),
// the signature file, and the check of a file against both. Ed25519 through
// libsodium; "Ed" signs the file itself, "ED" its BLAKE2b-512 digest. The
// trusted comment is checked too (its global signature), as minisign does.
#pragma once

#ifndef NUVRA_BUILDING_PLATFORM_LINUX
#error "platform/linux/minisign.h is private to nuvra_platform_linux"
#endif

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/expected.h"

namespace nuvra::platform::linux_gtk {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// `text` is the key file itself ("untrusted comment: …" and the key line),
// the key line alone, or either of them in Base64.
Expected<MinisignKey, std::string> parse_minisign_key(std::string_view text);

// `signature` is the .minisig file's text, or that text in Base64.
Expected<void, std::string> verify_minisign(std::span<const std::uint8_t> data, std::string_view signature,
                                            const MinisignKey& key);

}  // namespace nuvra::platform::linux_gtk
