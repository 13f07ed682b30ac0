// The incremental UTF-8 decoder fed one input in random chunks: its text must
// equal what the whole-text decoder (utf8_lossy, written separately) gives,
// be well-formed UTF-8, and never hold back more than three bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/text.h"
#include "runtime/utf8.h"

using nuvra::rt::Utf8Decoder;

namespace {

// Strict check that shares no code with the decoders: the lead byte gives the count of
// continuation bytes and the smallest code point allowed for that length.
bool well_formed(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp, min;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 1, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3, cp = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end fails before its bytes are read: E2 82 alone has n = 2, and 0
    // + 2 >= 2.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses overlong forms (C0 80 gives 0, below 0x80), surrogates, and values past the last
    // code point (F4 90 80 80 gives 0x110000).
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // Non-zero for all 256 first bytes; xorshift would stay at zero, making every chunk empty and
  // the loop endless.
  std::uint32_t state = data[0] * 2654435761u + 7;
  const std::size_t max_piece = std::size_t(data[0] % 8) + 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string whole = nuvra::rt::utf8_lossy(in);
  Utf8Decoder d;
  std::string pieces;
  for (std::string_view rest = in; !rest.empty();) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // From 0 to max_piece bytes, so empty chunks are tried too.
    const std::size_t n = std::min(rest.size(), std::size_t(state % (max_piece + 1)));
    d.decode(rest.substr(0, n), pieces);
    rest.remove_prefix(n);
    if (d.pending() > 3) std::abort();
  }
  d.finish(pieces);
  // Checking one string is enough, as both are equal by then.
  if (pieces != whole || !well_formed(whole)) std::abort();
  return 0;
}
