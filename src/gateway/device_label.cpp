/*
 * Turns the machine's host name into a short fingerprint for the device label. device_label
 * gathers the sources, and device_label_from picks one, normalises it and hashes it, working on
 * its arguments alone. Trimming and ASCII lowercasing come before the hash, so "ABC" and "abc\n"
 * give the same label.
 */
#include "gateway/device_label.h"

#include <highwayhash/sip_hash.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/fd.h"
#include "runtime/text.h"

namespace nuvra::gateway {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::string> read_hostname_file(const std::filesystem::path& path) {
  auto text = rt::read_checked(path, {64 * 1024, rt::Links::follow});
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::uint64_t siphash13_zero_key(std::string_view bytes) {
  const highwayhash::SipHash13State::Key key = {0, 0};
  return highwayhash::SipHash13(key, bytes.data(), bytes.size());
}

std::string device_label_from(const std::optional<std::string>& computername,
                              const std::optional<std::string>& hostname,
                              const std::optional<std::string>& hostname_file) {
  const std::optional<std::string>* found = nullptr;
  for (const auto* source : {&computername, &hostname, &hostname_file}) {
    if (*source && rt::is_valid_utf8(**source)) {
      found = source;
      break;
    }
  }
  if (!found) return kPlatformWord;
  std::string name = rt::ascii_lowercase(rt::trim_unicode_whitespace(**found));
  // A blank source still counts as found, so it ends here and later sources are not tried.
  if (name.empty()) return kPlatformWord;
  // A text value is hashed with its end mark, the byte 0xFF.
  name.push_back(static_cast<char>(0xFF));
  // The mask leaves 24 bits, at most six hex digits, so with the terminator 7 of the 8 bytes are
  // used.
  char hex[8];
  std::snprintf(hex, sizeof hex, "%06llx", static_cast<unsigned long long>(siphash13_zero_key(name) & 0xFFFFFF));
  return std::string(kPlatformWord) + ", " + hex;
}

std::string device_label() {
  return device_label_from(env("COMPUTERNAME"), env("HOSTNAME"), read_hostname_file("/etc/hostname"));
}

}  // namespace nuvra::gateway
