/*
 * Converts between UTF-8 bytes and Unicode scalar values, and tests text for white space.
 * decode_lossy() steps through the bytes with sequence_at(), which accepts one whole sequence or
 * returns 0. is_blank() builds on that decoding, so an invalid byte counts as visible text.
 * is_valid() and lossy() use the runtime's functions instead.
 */
#include "local_files/utf8.h"

#include "runtime/text.h"

namespace nuvra::local_files::utf8 {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the valid sequence at `i`, 0 when it is not valid.
std::size_t sequence_at(std::string_view s, std::size_t i, char32_t& out) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The bounds test comes first, so a sequence cut off by the end of the text is rejected without
  // reading past it.
  auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  // Lead bytes C0 and C1 are left out because they could only spell values below 0x80 in overlong
  // form.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    out = char32_t(c & 0x1F) << 6 | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t v = char32_t(c & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    out = v;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t v = char32_t(c & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    // The lead byte alone does not bound the value: F4 90 80 80 gives 0x110000, one past the last
    // scalar value.
    if (v < 0x10000 || v > 0x10FFFF) return 0;
    out = v;
    return 4;
  }
  return 0;
}

}  // namespace

std::u32string decode_lossy(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t c = 0;
    std::size_t n = sequence_at(bytes, i, c);
    if (n == 0) {
      out.push_back(kReplacement);
      // Moves on by one byte only, so the cut-off pair E2 82 gives two U+FFFD.
      ++i;
    } else {
      out.push_back(c);
      i += n;
    }
  }
  return out;
}

std::string encode(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+56FE, for example, becomes E5 9B BE.
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) out += encode(c);
  return out;
}

// One validator and one lossy decoder for the program: the gateway's.
bool is_valid(std::string_view bytes) { return rt::is_valid_utf8(bytes); }

std::string lossy(std::string_view bytes) { return rt::utf8_lossy(bytes); }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_blank(std::string_view text) {
  for (char32_t c : decode_lossy(text)) {
    if (!is_white_space(c)) return false;
  }
  return true;
}

}  // namespace nuvra::local_files::utf8
