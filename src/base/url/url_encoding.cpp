#include "base/url/url_encoding.h"

#include <cstring>

#include "runtime/text.h"

namespace nuvra::url::detail {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  if (bytes.empty()) return;
  // Counted first, then written in place: one allocation at most.
  std::size_t escaped = 0;
  for (char c : bytes) escaped += in_encode_set(static_cast<unsigned char>(c), set);
  const std::size_t at = out.size();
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

std::string percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '%' && i + 2 < bytes.size()) {
      const int hi = rt::hex_digit_value(bytes[i + 1]), lo = rt::hex_digit_value(bytes[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(bytes[i]);
  }
  return out;
}

}  // namespace nuvra::url::detail
