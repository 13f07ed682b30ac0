/*
 * Decodes UTF-8 strictly, one character at a time, and builds trimming, validation, UTF-16
 * counting and repair on that one decoder. The four public functions differ mainly in what they do
 * with ill-formed bytes: trimming stops there, validation fails, counting takes one unit per byte,
 * and repair writes U+FFFD. Nothing is shared between calls. The trimmed result is a view into the
 * caller's text, which must outlive it.
 */
#include "gateway/unicode_text.h"

#include <cstdint>
#include <optional>

namespace nuvra::gateway {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one well-formed UTF-8 sequence at `i`; its length goes to `len`.
std::optional<char32_t> decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  // The cast matters: a plain char may be signed, and bytes from 0x80 up would then compare as
  // negative.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  std::size_t n;
  char32_t cp;
  char32_t min;
  // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF match no branch: they are continuation bytes,
  // overlong leads or beyond Unicode.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + n > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits. E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 gives 0, below 0x800), surrogates and values past the last
  // code point. On every failure `len` is left unset, so callers must not use it then.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  len = n;
  return cp;
}

// The start of the last character when it is well formed.
std::optional<std::size_t> last_char_start(std::string_view s) {
  std::size_t start = s.size();
  // A sequence has at most four bytes, so four steps back must meet its lead byte. The decoded
  // length must also end exactly at the end of the text.
  for (int k = 0; k < 4 && start > 0; ++k) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) {
      std::size_t len;
      if (decode_at(s, start, len) && start + len == s.size()) return start;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  for (;;) {
    if (text.empty()) return text;
    std::size_t len;
    auto cp = decode_at(text, 0, len);
    if (!cp || !is_white_space(*cp)) break;
    text.remove_prefix(len);
  }
  for (;;) {
    if (text.empty()) return text;
    auto start = last_char_start(text);
    if (!start) break;
    std::size_t len;
    auto cp = decode_at(text, *start, len);
    if (!cp || !is_white_space(*cp)) break;
    text.remove_suffix(text.size() - *start);
  }
  return text;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
    if (!decode_at(text, i, len)) return false;
  }
  return true;
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0, len = 0; i < utf8.size(); i += len) {
    auto cp = decode_at(utf8, i, len);
    // The decoder sets no length on failure, so one is needed here for the loop to advance.
    if (!cp) len = 1;
    units += (cp && *cp >= 0x10000) ? 2 : 1;
  }
  return units;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len;
    if (decode_at(bytes, i, len)) {
      out.append(bytes.substr(i, len));
      i += len;
      continue;
    }
    // One U+FFFD per maximal ill-formed prefix (as the WHATWG decoder does).
    std::size_t skip = 1;
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    std::size_t need = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
    for (std::size_t k = 1; k < need && i + k < bytes.size(); ++k) {
      unsigned char d = static_cast<unsigned char>(bytes[i + k]);
      unsigned char lo = 0x80, hi = 0xBF;
      // The second byte has a narrower range after these leads, which keeps out overlong forms,
      // surrogates and values above U+10FFFF. For ED A0 80, A0 exceeds 9F, so only ED is skipped;
      // A0 and 80 then each get their own replacement.
      if (k == 1) {
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      }
      if (d < lo || d > hi) break;
      skip = k + 1;
    }
    out += "\xEF\xBF\xBD";
    i += skip;
  }
  return out;
}

}  // namespace nuvra::gateway
