#include "runtime/utf8.h"

#include <cstring>

namespace nuvra::rt {

namespace {

void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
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

// Length of the run of ASCII bytes at the start of [p, end).
std::size_t ascii_run(const unsigned char* p, const unsigned char* end) {
  const unsigned char* q = p;
  while (end - q >= 8) {
    std::uint64_t w;
    std::memcpy(&w, q, 8);
    if (w & 0x8080808080808080ull) break;
    q += 8;
  }
  while (q < end && *q < 0x80) ++q;
  return std::size_t(q - p);
}

}  // namespace

// The decoder of the WHATWG Encoding Standard, whose error handling is the
// Unicode Standard's "maximal subpart" practice.
void Utf8Decoder::decode(std::string_view bytes, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  out.reserve(out.size() + bytes.size());
  while (p < end) {
    if (needed_ == 0) {
      std::size_t run = ascii_run(p, end);
      if (run) {
        out.append(reinterpret_cast<const char*>(p), run);
        p += run;
        continue;
      }
      const unsigned char b = *p++;
      if (b >= 0xC2 && b <= 0xDF) {
        needed_ = 1;
        code_point_ = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower_ = 0xA0;
        if (b == 0xED) upper_ = 0x9F;
        needed_ = 2;
        code_point_ = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower_ = 0x90;
        if (b == 0xF4) upper_ = 0x8F;
        needed_ = 3;
        code_point_ = b & 0x07;
      } else {
        out.append(kReplacementChar);
      }
      continue;
    }
    const unsigned char b = *p;
    if (b < lower_ || b > upper_) {
      // The sequence so far is a maximal subpart: one U+FFFD, and the byte
      // is looked at again as the start of something new.
      code_point_ = 0;
      needed_ = seen_ = 0;
      lower_ = 0x80;
      upper_ = 0xBF;
      out.append(kReplacementChar);
      continue;
    }
    ++p;
    lower_ = 0x80;
    upper_ = 0xBF;
    code_point_ = (code_point_ << 6) | (b & 0x3F);
    if (++seen_ != needed_) continue;
    append_code_point(out, code_point_);
    code_point_ = 0;
    needed_ = seen_ = 0;
  }
}

void Utf8Decoder::finish(std::string& out) {
  if (needed_ != 0) out.append(kReplacementChar);
  *this = Utf8Decoder{};
}

}  // namespace nuvra::rt
