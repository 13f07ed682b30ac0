/*
 * Checks and rewrites the strings that cross between the page and the native side: URIs, header
 * lists, channel ids, policies and keys. The functions keep no state and do not depend on each
 * other. Those that parse accept one exact form and return an empty result or false for the rest,
 * without repairing it, so a caller has to handle refusal.
 */
#include "platform/linux/ipc_rules.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/random.h"
#include "runtime/text.h"

namespace nuvra::platform::linux_gtk {

bool is_bundle_uri(std::string_view uri) {
  if (uri.substr(0, kBundleOrigin.size()) != kBundleOrigin) return false;
  auto rest = uri.substr(kBundleOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::optional<std::string> command_from_ipc_uri(std::string_view uri) {
  if (uri.substr(0, kIpcBase.size()) != kIpcBase) return std::nullopt;
  auto enc = uri.substr(kIpcBase.size());
  // Tested before decoding, so only literal separators are refused; an encoded one is part of the
  // command's name.
  if (enc.empty() || enc.find_first_of("?#/") != std::string_view::npos) return std::nullopt;
  auto out = rt::percent_decode_strict(enc);
  if (!out || out->empty() || out->find('\0') != std::string::npos) return std::nullopt;
  return out;
}

Headers page_headers(const Headers& all, std::string_view names) {
  Headers out;
  std::size_t pos = 0;
  // `<=` allows the empty piece after a trailing comma; the loop ends at the piece that no comma
  // follows.
  while (pos <= names.size()) {
    auto comma = names.find(',', pos);
    auto piece = names.substr(pos, comma == std::string_view::npos ? names.npos : comma - pos);
    auto name = rt::ascii_lowercase(rt::trim_ows(piece));
    if (!name.empty()) {
      // A name listed twice, as in "A, a", is copied once, yet a header that occurs several times
      // in `all` keeps each of its values.
      bool seen = std::any_of(out.begin(), out.end(), [&](const Header& h) { return rt::ascii_iequals(h.name, name); });
      if (!seen) {
        for (const auto& h : all) {
          if (rt::ascii_iequals(h.name, name)) out.push_back({name, h.value});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

std::optional<std::uint32_t> channel_id(const Json& value) {
  static constexpr std::string_view kPrefix = "__CHANNEL__:";
  if (!value.is_string()) return std::nullopt;
  const auto& s = value.get_ref<const std::string&>();
  // Requires at least one character after the prefix, which makes reading *b below valid.
  if (s.size() <= kPrefix.size() || s.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  std::uint32_t id = 0;
  const char* b = s.data() + kPrefix.size();
  const char* e = s.data() + s.size();
  auto [p, ec] = std::from_chars(b, e, id);
  // One spelling per id: "7" and "0" pass, while "07", "+7", "7x" and 4294967296, which overflows,
  // are refused.
  if (ec != std::errc() || p != e || *b == '+' || (*b == '0' && e - b > 1)) return std::nullopt;
  return id;
}

std::string add_policy_source(std::string_view policy, std::string_view directive, std::string_view source) {
  std::string out;
  bool found = false;
  std::size_t pos = 0;
  while (pos < policy.size()) {
    auto semi = policy.find(';', pos);
    auto part = rt::trim_ows(policy.substr(pos, semi == std::string_view::npos ? policy.npos : semi - pos));
    if (!part.empty()) {
      auto name = part.substr(0, part.find(' '));
      if (!out.empty()) out += "; ";
      out += part;
      // With "img-src" and "b:", the policy "img-src a:; font-src c:" becomes "img-src a: b:;
      // font-src c:". If the directive is absent, it is added at the end with this source alone.
      if (rt::ascii_iequals(name, directive)) {
        out += " ";
        out += source;
        found = true;
      }
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  if (!found) {
    if (!out.empty()) out += "; ";
    out += std::string(directive) + " " + std::string(source);
  }
  return out;
}

bool secrets_equal(std::string_view a, std::string_view b) {
  // Two empty strings do not match, so an unset secret admits nobody. Equal sizes are also needed
  // because the comparison reads a.size() bytes from both; its time does not show where they
  // differ.
  if (a.size() != b.size() || a.empty()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string random_hex(std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<std::uint8_t> raw(bytes);
  // These are secrets (the invoke key, the media server's): never predictable ones.
  if (!rt::fill_random(raw.data(), raw.size())) std::abort();
  std::string out;
  out.reserve(bytes * 2);
  for (std::uint8_t b : raw) {
    // High half first, so 0x3f gives "3f" and the result is twice `bytes` long.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace nuvra::platform::linux_gtk
