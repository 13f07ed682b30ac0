/*
 * Converts bytes to padded Base64 and back, taking 3 bytes or 4 characters at a time through a
 * 24-bit number. Both directions handle the last group apart, as it alone may be short or padded.
 * Decoding is strict and returns nothing on the first bad character.
 */
#include "runtime/base64.h"

#include <array>
#include <cstdint>

namespace nuvra::rt {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  // Four characters for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < size; i += 3) {
    std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes remain. "fo" makes 0x666F00, which gives "Zm8" and one "="; a single byte
  // gives two characters and "==".
  if (i < size) {
    std::uint32_t v = std::uint32_t(data[i]) << 16;
    if (i + 1 < size) v |= std::uint32_t(data[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // A lookup table and one sized buffer: raw bodies of hundreds of MiB pass here.
  static const auto table = [] {
    // Covers all byte values, so input needs no range check; -1 marks a character outside the
    // alphabet.
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = std::int8_t(i);
    return t;
  }();
  std::size_t pad = 0;
  // "Zg==" has pad 2, so the buffer holds 4 / 4 * 3 - 2 = 1 byte.
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out(text.size() / 4 * 3 - pad);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* o = out.data();
  // Without the empty case the subtraction would wrap around.
  const std::size_t full = text.empty() ? 0 : text.size() - 4;  // the last group may carry padding
  for (std::size_t i = 0; i < full; i += 4) {
    int a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
    // A -1 keeps its sign bit through the OR, so one test covers four characters.
    if ((a | b | c | d) < 0) return std::nullopt;
    std::uint32_t n = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
    *o++ = std::uint8_t(n >> 16);
    *o++ = std::uint8_t(n >> 8);
    *o++ = std::uint8_t(n);
  }
  if (text.empty()) return out;
  const unsigned char* g = in + full;
  int v[4];
  for (int k = 0; k < 4; ++k) {
    // Accepts "=" only in the counted padding places; "Z===" fails at its second character.
    if (g[k] == '=' && k >= int(4 - pad)) {
      v[k] = 0;
    } else {
      v[k] = table[g[k]];
      if (v[k] < 0) return std::nullopt;
    }
  }
  std::uint32_t n =
      (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
  *o++ = std::uint8_t(n >> 16);
  if (pad < 2) *o++ = std::uint8_t(n >> 8);
  if (pad < 1) *o++ = std::uint8_t(n);
  return out;
}

}  // namespace nuvra::rt
