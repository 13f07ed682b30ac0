#include "base/url/url_host.h"

#include <unicode/uidna.h>

#include <climits>
#include <cstring>

#include "base/url/url_encoding.h"
#include "runtime/text.h"

namespace nuvra::url::detail {
namespace {

constexpr std::uint8_t kForbiddenHost = 1, kForbiddenDomain = 2;

constexpr std::array<std::uint8_t, 256> make_host_table() {
  std::array<std::uint8_t, 256> t{};
  for (char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17)) t[static_cast<unsigned char>(c)] |= kForbiddenHost;
  for (int b = 0; b < 256; ++b) {
    if ((t[b] & kForbiddenHost) || b <= 0x1F || b == '%' || b == 0x7F) t[b] |= kForbiddenDomain;
  }
  return t;
}

constexpr std::array<std::uint8_t, 256> kHostTable = make_host_table();

bool starts_with_xn(std::string_view s, std::size_t i) {
  return s.size() - i >= 4 && (s[i] | 0x20) == 'x' && (s[i + 1] | 0x20) == 'n' && s[i + 2] == '-' && s[i + 3] == '-';
}

// Values saturate just above 2^32: anything that large is refused anyway.
constexpr std::uint64_t kSaturated = (std::uint64_t{1} << 32) + 1;

std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] | 0x20) == 'x') {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : part) {
    unsigned digit;
    if (ch >= '0' && ch <= '9') {
      digit = unsigned(ch - '0');
    } else if ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'f') {
      digit = unsigned((ch | 0x20) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    value = value * radix + digit;
    if (value > kSaturated) value = kSaturated;
  }
  return value;
}

bool ends_in_a_number(std::string_view ascii) {
  if (!ascii.empty() && ascii.back() == '.') ascii.remove_suffix(1);
  const auto dot = ascii.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? ascii : ascii.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_ascii_digit(static_cast<unsigned char>(c));
  return digits || parse_ipv4_number(last).has_value();
}

// UTS #46 as the URL Standard runs it: no hyphen rules, no STD3 rules,
// nontransitional, with the bidi and joiner rules. ICU's instance is
// immutable and shared by all threads.
const UIDNA* uts46() {
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* d = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return U_SUCCESS(status) ? d : nullptr;
  }();
  return instance;
}

// ICU reports the hyphen rules and empty labels, which the URL Standard
// leaves out; it also reports labels and names too long for DNS, which we
// keep refusing, as with any IDNA host so far (nothing can resolve them).
constexpr std::uint32_t kIgnoredErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

constexpr std::size_t kMaxLabel = 63, kMaxName = 254;

template <class Fn>
bool run_icu(Fn fn, std::string_view in, std::string& out, std::size_t guess) {
  if (in.size() > INT32_MAX / 8) return false;
  out.resize(guess);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = fn(uts46(), in.data(), static_cast<int32_t>(in.size()), out.data(),
                         static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0) return false;
    out.resize(static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

// Checks what ICU's ToUnicode made of the domain: no label may still begin
// with "xn--" (a decoded label must not, the hyphen rules being off), and a
// name whose ASCII form would be too long is refused before any Punycode is
// written, whose cost grows with the square of a label's length.
bool unicode_form_fits(std::string_view uni) {
  std::size_t total = 0, start = 0;
  while (true) {
    const auto dot = uni.find('.', start);
    const std::string_view label =
        uni.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (starts_with_xn(label, 0)) return false;
    std::size_t code_points = 0;
    bool ascii = true;
    for (char c : label) {
      const auto b = static_cast<unsigned char>(c);
      code_points += (b & 0xC0) != 0x80;
      ascii = ascii && b < 0x80;
    }
    // An A-label is "xn--" and at least one character per code point.
    const std::size_t at_least = ascii ? label.size() : 4 + code_points;
    if (at_least > kMaxLabel) return false;
    total += at_least;
    if (dot == std::string_view::npos) break;
    total += 1;
    start = dot + 1;
  }
  return total <= kMaxName;
}

bool idna_to_ascii(std::string_view domain, std::string& out) {
  if (uts46() == nullptr) return false;
  // ASCII labels and dots keep their length through the mapping, so what
  // they add up to is already known to be too long for ToASCII. ICU's
  // mapping would cost time with the square of the number of labels.
  std::size_t at_least = 0;
  for (std::size_t start = 0;;) {
    auto dot = domain.find('.', start);
    if (dot == std::string_view::npos) dot = domain.size();
    bool ascii = true;
    for (std::size_t i = start; i < dot && ascii; ++i) ascii = static_cast<unsigned char>(domain[i]) < 0x80;
    if (ascii && dot - start > kMaxLabel) return false;
    at_least += ascii ? dot - start : 0;
    if (dot == domain.size()) break;
    if (++at_least > kMaxName) return false;
    start = dot + 1;
  }
  if (at_least > kMaxName) return false;
  std::string uni;
  if (!run_icu(uidna_nameToUnicodeUTF8, domain, uni, domain.size() * 2 + 16)) return false;
  if (!unicode_form_fits(uni)) return false;
  if (!run_icu(uidna_nameToASCII_UTF8, domain, out, kMaxName + 16)) return false;
  for (char c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool has_xn_label(std::string_view domain) {
  if (starts_with_xn(domain, 0)) return true;
  for (auto dot = domain.find('.'); dot != std::string_view::npos; dot = domain.find('.', dot + 1)) {
    if (starts_with_xn(domain, dot + 1)) return true;
  }
  return false;
}

bool is_ascii(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

// Domain to ASCII into `out`, which it replaces.
bool domain_to_ascii_into(std::string_view domain, std::string& out) {
  if (is_ascii(domain) && !has_xn_label(domain)) {
    // What UTS #46 does to such a domain: lower case, nothing else.
    out.resize(domain.size());
    for (std::size_t i = 0; i < domain.size(); ++i) {
      const char c = domain[i];
      if (kHostTable[static_cast<unsigned char>(c)] & kForbiddenDomain) return false;
      out[i] = rt::ascii_lower(c);
    }
  } else {
    if (!idna_to_ascii(domain, out)) return false;
    for (char c : out) {
      if (kHostTable[static_cast<unsigned char>(c)] & kForbiddenDomain) return false;
    }
  }
  return !out.empty();
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view ascii) {
  if (!ascii.empty() && ascii.back() == '.') ascii.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0, start = 0;
  while (true) {
    const auto dot = ascii.find('.', start);
    if (count == 4) return std::nullopt;
    auto n =
        parse_ipv4_number(ascii.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!n) return std::nullopt;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

void serialize_ipv4(std::uint32_t address, std::string& out) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned v = (address >> shift) & 0xFF;
    if (v >= 100) out.push_back(static_cast<char>('0' + v / 100));
    if (v >= 10) out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
    if (shift) out.push_back('.');
  }
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  auto hex = [](int c) -> unsigned { return c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10); };
  auto is_hex = [](int c) { return c >= 0 && is_ascii_hex(static_cast<char32_t>(c)); };
  auto is_digit = [](int c) { return c >= '0' && c <= '9'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex(at(p));
      ++p, ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < in.size()) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          if (v4 == -1) {
            v4 = number;
          } else if (v4 == 0) {
            return std::nullopt;
          } else {
            v4 = v4 * 10 + number;
          }
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

void serialize_ipv6(const std::array<std::uint16_t, 8>& address, std::string& out) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) best = j - i, compress = i;
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (address[i] >> shift) & 0xF;
      if (leading && nibble == 0 && shift != 0) continue;
      leading = false;
      out.push_back(kHex[nibble]);
    }
    if (i != 7) out.push_back(':');
  }
}

std::optional<HostKind> parse_host(std::string_view input, bool opaque, std::string& out) {
  out.clear();
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    out.push_back('[');
    serialize_ipv6(*address, out);
    out.push_back(']');
    return HostKind::Ipv6;
  }
  if (opaque) {
    for (char c : input) {
      if (kHostTable[static_cast<unsigned char>(c)] & kForbiddenHost) return std::nullopt;
    }
    append_percent_encoded(out, input, EncodeSet::C0Control);
    return out.empty() ? HostKind::Empty : HostKind::Opaque;
  }
  if (input.empty()) return std::nullopt;
  bool ok;
  if (input.find('%') == std::string_view::npos) {
    ok = domain_to_ascii_into(input, out);
  } else {
    // Bytes that do not decode as UTF-8 would become U+FFFD, which IDNA refuses.
    const std::string domain = percent_decode(input);
    ok = rt::is_valid_utf8(domain) && domain_to_ascii_into(domain, out);
  }
  if (!ok) return std::nullopt;
  if (ends_in_a_number(out)) {
    auto v4 = parse_ipv4(out);
    if (!v4) return std::nullopt;
    out.clear();
    serialize_ipv4(*v4, out);
    return HostKind::Ipv4;
  }
  return HostKind::Domain;
}

}  // namespace nuvra::url::detail
