/*
 * Converts between UTF-8 bytes and code points and handles percent-encoding for URL text.
 * Validation and decoding share one strict sequence reader and take ASCII by a shorter path.
 * Percent-encoding works on UTF-8 bytes: the code point overload first turns its character into
 * bytes and passes them to the byte overload. Decoding escapes gives raw bytes that are not
 * checked as UTF-8, so a caller that needs text must validate them afterwards.
 */
#include "gateway/url/url_encoding.h"

#include <cstring>

namespace nuvra::url::detail {

namespace {

// The length of the well-formed sequence at `i`, or 0.
std::size_t utf8_sequence(std::string_view bytes, std::size_t i, char32_t* out) {
  // Needs `i` to be inside `bytes`. The output is written only on success.
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  std::size_t len;
  char32_t cp, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Subtracting from the size, with `i` inside it, cannot wrap around.
  if (bytes.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(bytes[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` is the smallest value that needs this length, so a lower one is an overlong form.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    // Eight ASCII bytes at a time.
    if (n - i >= 8) {
      std::uint64_t word;
      // Copying avoids an unaligned read. The mask tests the top bit of all eight bytes at once,
      // so byte order does not matter.
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    // Handles the last bytes of the text and the ASCII ones that share a word with a non-ASCII
    // byte.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t len = utf8_sequence(bytes, i, &cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Gives no partial result: the first ill-formed sequence discards all that was decoded. The
// reserve suffices because each code point uses at least one byte.
std::optional<std::u32string> decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t len = utf8_sequence(bytes, i, &cp);
    if (len == 0) return std::nullopt;
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Expects a Unicode scalar value; it is not checked. U+20AC takes the three-byte branch: E0|2,
// 80|2, 80|2C, which is E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// `bytes` must not point into `out`, because the resize can move its storage.
void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  if (bytes.empty()) return;
  // Counted first, then written in place: one allocation at most.
  std::size_t escaped = 0;
  // The test counts as 0 or 1, so the sum is the number of bytes to escape.
  for (char c : bytes) escaped += in_encode_set(static_cast<unsigned char>(c), set);
  const std::size_t at = out.size();
  // An escape turns one byte into three. If only the space of "a b" is in the set, 3 + 2 gives the
  // five bytes of "a%20b".
  out.resize(at + bytes.size() + 2 * escaped);
  char* w = out.data() + at;
  if (escaped == 0) {
    std::memcpy(w, bytes.data(), bytes.size());
    return;
  }
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (in_encode_set(b, set)) {
      *w++ = '%';
      *w++ = kHex[b >> 4];
      *w++ = kHex[b & 0xF];
    } else {
      *w++ = c;
    }
  }
}

// A character beyond ASCII can give several escapes, one for each of its bytes in the set.
void append_percent_encoded(std::string& out, char32_t cp, EncodeSet set) {
  std::string bytes;
  append_utf8(bytes, cp);
  append_percent_encoded(out, bytes, set);
}

std::string percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The length test comes first, so both digits exist before they are read. A "%" without two
    // hex digits stays as it is.
    if (bytes[i] == '%' && i + 2 < bytes.size() && hex_value(bytes[i + 1]) >= 0 && hex_value(bytes[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(bytes[i + 1]) * 16 + hex_value(bytes[i + 2])));
      // Skips the digits, so output is never decoded again: "%2541" gives "%41".
      i += 2;
    } else {
      out.push_back(bytes[i]);
    }
  }
  return out;
}

}  // namespace nuvra::url::detail
