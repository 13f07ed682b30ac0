/*
 * Decodes, checks, cuts and trims UTF-8 text, and tests or decodes bytes of HTTP fields and
 * percent escapes. lead_length holds the rules that decode_utf8_at and invalid_run both apply, so
 * strict callers stop at the first bad sequence while lossy ones put one replacement character
 * there and go on behind it. Nothing here keeps state, and a returned string_view points into the
 * caller's text, which must outlive it.
 */
#include "runtime/text.h"

#include <cstdint>
#include <cstring>

namespace nuvra::rt {

namespace {

// The number of bytes at s[i] that form the maximal prefix of a valid
// sequence (at least 1): they become one replacement character.
// 0 for a byte no sequence starts with.
std::size_t lead_length(unsigned char c, unsigned char& lo, unsigned char& hi) {
  // lo and hi bound the second byte only; later bytes take 80 to BF. The narrowed cases shut out
  // overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4). C0 and C1 could only
  // begin overlong forms, so they end at 0.
  lo = 0x80;
  hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) {
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    return 4;
  }
  return 0;
}

std::size_t invalid_run(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lo, hi;
  const std::size_t n = lead_length(b(i), lo, hi);
  if (n == 0) return 1;
  std::size_t k = 1;
  // E2 82 41 gives 2: 41 is out of range, ends the run and is then read again as a character of
  // its own.
  for (; k < n && i + k < s.size(); ++k) {
    unsigned char d = b(i + k);
    unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (d < min || d > max) break;
  }
  return k;
}

// Start of the last code point ending at `end` (a valid sequence), or npos.
std::size_t last_char_start(std::string_view s, std::size_t end) {
  std::size_t start = end;
  // Four bytes is the longest sequence. On malformed text the result may not start a character, so
  // the caller decodes there and compares the length.
  for (int k = 0; k < 4 && start > 0; ++k) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  return start;
}

// Calls `valid(i, n, cp)` for each well-formed sequence and `invalid(i, n)`
// for each maximal invalid subpart, in order.
template <class Valid, class Invalid>
void for_each_char(std::string_view s, Valid valid, Invalid invalid) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    if (std::size_t n = decode_utf8_at(s, i, cp)) {
      valid(i, n, cp);
      i += n;
    } else {
      n = invalid_run(s, i);
      invalid(i, n);
      i += n;
    }
  }
}

}  // namespace

std::size_t ascii_prefix_length(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* q = p;
  // A top bit set in any of the eight bytes means non-ASCII; the byte loop below then finds which
  // one. memcpy allows any alignment.
  while (end - q >= 8) {
    std::uint64_t w;
    std::memcpy(&w, q, 8);
    if (w & 0x8080808080808080ull) break;
    q += 8;
  }
  while (q < end && *q < 0x80) ++q;
  return std::size_t(q - p);
}

// Returns the sequence's length, or 0 when it is malformed or cut off by the end of s; cp may then
// hold partial bits. i must be below s.size().
std::size_t decode_utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  unsigned char lo, hi;
  const std::size_t n = lead_length(c, lo, hi);
  if (n == 0) return 0;
  cp = c & (0xFF >> (n + 1));  // the lead byte's bits: 5, 4 or 3
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char d = b(i + k);
    unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (d < min || d > max) return 0;
    // E2 82 AC: the lead leaves 2, then 2 << 6 | 2 = 0x82, then 0x82 << 6 | 0x2C = 0x20AC.
    cp = (cp << 6) | (d & 0x3F);
  }
  return n;
}

// For an i where decoding failed. E2 82 41 at 0 gives 2, the byte that breaks the sequence; a
// sequence cut off by the end gives s.size().
std::size_t utf8_error_at(std::string_view s, std::size_t i) {
  unsigned char lo, hi;
  if (lead_length(static_cast<unsigned char>(s[i]), lo, hi) == 0) return i;
  return i + invalid_run(s, i);
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t run = ascii_prefix_length(s.substr(i))) {
      i += run;
      continue;
    }
    char32_t cp;
    std::size_t n = decode_utf8_at(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Well-formed bytes are copied a run at a time, ASCII looked over eight at
  // a time; each maximal invalid subpart becomes one replacement character.
  std::size_t copied = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t ascii = ascii_prefix_length(s.substr(i))) {
      i += ascii;
      continue;
    }
    char32_t cp;
    if (const std::size_t n = decode_utf8_at(s, i, cp)) {
      i += n;
      continue;
    }
    // Bytes from `copied` up to i are well formed but not yet in `out`. Text without errors never
    // gets here and is appended whole after the loop.
    out.append(s.substr(copied, i - copied));
    out += kReplacementChar;
    i += invalid_run(s, i);
    copied = i;
  }
  out.append(s.substr(copied));
  return out;
}

std::u32string decode_utf8_lossy(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for_each_char(
      s, [&](std::size_t, std::size_t, char32_t cp) { out.push_back(cp); },
      [&](std::size_t, std::size_t) { out.push_back(U'\uFFFD'); });
  return out;
}

std::optional<std::u32string> decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decode_utf8_at(s, i, cp);
    if (n == 0) return std::nullopt;
    out.push_back(cp);
    i += n;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC goes out as E2 82 AC.
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    std::size_t n = decode_utf8_at(s, begin, cp);
    if (n == 0 || !is_unicode_white_space(cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = last_char_start(s, end);
    char32_t cp;
    std::size_t n = decode_utf8_at(s, start, cp);
    // The length must reach `end` exactly: in 20 80 the space decodes at 0 but leaves the stray 80
    // uncovered, so nothing is trimmed.
    if (n == 0 || start + n != end || !is_unicode_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return trim_unicode_whitespace(s).empty(); }

std::string_view trim_bytes(std::string_view s, std::string_view set) {
  const std::size_t begin = s.find_first_not_of(set);
  // Empty, or made up of `set` alone: an empty view at the end of s.
  if (begin == std::string_view::npos) return s.substr(s.size());
  return s.substr(begin, s.find_last_not_of(set) - begin + 1);
}

std::string_view trim_header_line(std::string_view s) {
  // trim_ows runs again after each CR or LF taken off, as blanks may stand before it.
  s = trim_ows(s);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s = trim_ows(s.substr(0, s.size() - 1));
  return s;
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string text_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The ellipsis comes on top of the limit: three more bytes in UTF-8.
  return std::string(utf8_prefix(text, max_bytes)) + "\u2026";
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, seen = 0;
  while (i < s.size() && seen < n) {
    unsigned char c = s[i];
    // The length is read from the lead byte alone, so s should be valid UTF-8. A character cut off
    // at the end can carry i past s.size(), hence the min below.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++seen;
  }
  return std::string(s.substr(0, std::min(i, s.size())));
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[cut] exists, since s is longer than max_bytes. A two-byte character cut at 1 backs up to 0
  // and gives an empty prefix.
  std::size_t cut = max_bytes;
  // Back to the start of a character (continuation bytes are 10xxxxxx).
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

bool is_http_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Bytes from 80 up pass here, unlike in is_ascii_field_value; an empty value passes both.
bool is_http_field_value(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool is_ascii_field_value(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode_strict(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside s: at i = 0, "%41" goes on, as 2 < 3, and "%4" fails.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_digit_value(s[i + 1]), lo = hex_digit_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%41" gives 4 << 4 | 1 = 0x41. The result may be any byte, zero included, so it need not be
    // valid UTF-8.
    out.push_back(char(hi << 4 | lo));
    i += 2;
  }
  return out;
}

}  // namespace nuvra::rt
