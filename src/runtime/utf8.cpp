#include "runtime/utf8.h"

namespace nuvra::rt {

// The decoder of the WHATWG Encoding Standard, whose error handling is the
// Unicode Standard's "maximal subpart" practice.
void Utf8Decoder::decode(std::string_view bytes, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  out.reserve(out.size() + bytes.size());
  while (p < end) {
    if (needed_ == 0) {
      const std::size_t run = ascii_prefix_length(std::string_view(reinterpret_cast<const char*>(p), end - p));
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
    append_utf8(out, code_point_);
    code_point_ = 0;
    needed_ = seen_ = 0;
  }
}

void Utf8Decoder::finish(std::string& out) {
  if (needed_ != 0) out.append(kReplacementChar);
  *this = Utf8Decoder{};
}

}  // namespace nuvra::rt
