/*
 * Turns the host text of a URL into a kind and a normalised text, or refuses it. parse_host picks
 * the route: brackets lead to the IPv6 parser, an opaque host is only percent-encoded, and the
 * rest is percent-decoded, mapped to ASCII and then tested for IPv4. Addresses pass through a
 * numeric form and back, so different spellings of one address end as the same text. Failure
 * travels up as nullopt, without a partial result. The functions share no mutable state.
 */
#include "gateway/url_host.h"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "gateway/url_bidi.h"
#include "gateway/url_encoding.h"

namespace nuvra::url::detail {
namespace {

bool is_forbidden_host_code_point(char32_t c) {
  // The length is explicit because the literal starts with a NUL: measured as a C string it would
  // be empty and forbid nothing. It must change with the list.
  static constexpr std::u32string_view kForbidden(U"\0\t\n\r #/:<>?@[\\]^|", 17);
  return kForbidden.find(c) != std::u32string_view::npos;
}

bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Values saturate just above 2^32: anything that large is refused anyway.
constexpr std::uint64_t kSaturated = (std::uint64_t{1} << 32) + 1;

// The prefix picks the radix: "0x10" is 16, "010" is 8, and "08" fails because 8 is no octal
// digit. A lone "0" is too short for a prefix and stays decimal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" has no digits left here, skips the loop and counts as 0.
  std::uint64_t value = 0;
  for (char ch : part) {
    unsigned digit;
    if (ch >= '0' && ch <= '9') {
      digit = unsigned(ch - '0');
    } else if (ch >= 'a' && ch <= 'f') {
      digit = unsigned(ch - 'a' + 10);
    } else if (ch >= 'A' && ch <= 'F') {
      digit = unsigned(ch - 'A' + 10);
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
  auto parts = split_dots(ascii);
  // One trailing dot is ignored, so "1.2.3.4." still ends in a number; the empty string has a
  // single empty part and does not.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

// libidn2 checks the bidi rule only in part (it lets a right-to-left label
// end in a neutral before its marks, or mix European and Arabic digits).
// Like browsers, the rule is applied to the labels that are not ASCII.
bool breaks_bidi_rule(const std::string& ascii) {
  std::uint32_t* unicode = nullptr;
  // libidn2 allocates the zero-terminated result and the caller frees it. A name that can't be
  // converted back counts as breaking the rule, so domain_to_ascii refuses it.
  if (idn2_to_unicode_8z4z(ascii.c_str(), &unicode, 0) != IDN2_OK) {
    std::free(unicode);
    return true;
  }
  std::vector<std::u32string> labels(1);
  for (const std::uint32_t* c = unicode; *c; ++c) {
    if (*c == '.') {
      labels.emplace_back();
    } else {
      labels.back().push_back(static_cast<char32_t>(*c));
    }
  }
  std::free(unicode);
  // One right-to-left label brings all the non-ASCII labels under the rule, left-to-right ones
  // included; without one, nothing is checked.
  if (std::none_of(labels.begin(), labels.end(), [](const auto& l) { return has_rtl(l); })) return false;
  return std::any_of(labels.begin(), labels.end(), [](const auto& l) {
    bool ascii_label = std::all_of(l.begin(), l.end(), [](char32_t c) { return c < 0x80; });
    return !ascii_label && !satisfies_bidi_rule(l);
  });
}

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view ascii) {
  auto parts = split_dots(ascii);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes the earlier ones leave. "127.1" has two numbers, so the
  // last may go up to 2^24 - 1 and the result is 127 * 2^24 + 1, or 0x7F000001. With one number
  // the limit is 2^32, which a saturated value still exceeds.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return out;
}

// Pieces are stored from the left as they are read; compress remembers the index just after the
// "::", and the pieces from there on move to the right end once the input is used up.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Past the end this gives a value that is neither a hex digit nor a delimiter, so lookahead
  // needs no bounds checks.
  auto at = [&](std::size_t i) -> char32_t { return i < in.size() ? in[i] : char32_t(-1); };
  auto hex = [](char32_t c) -> unsigned {
    return is_ascii_digit(c) ? unsigned(c - '0') : unsigned(ascii_lower(c) - 'a' + 10);
  };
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
      // The "::" takes up one zero piece itself, hence the increment before the index is stored. A
      // second "::" is refused above, since the split of zeros would be ambiguous.
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + hex(at(p));
      ++p, ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex belong to a dotted IPv4 tail, so they are read again as
      // decimal. The tail fills two pieces, which is why it can't start after piece 6.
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
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          int number = int(at(p) - '0');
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
        // Two decimal numbers share a piece: 192 then 168 gives 192 * 256 + 168 = 0xC0A8. The
        // index moves on after the second and fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something, so "1:" fails, while "1::" finds its second
      // colon on the next turn.
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // For "1::2", address starts as 1, 0, 2 with compress 2 and piece 3. One swap moves the 2 from
    // index 2 to index 7 and leaves zeros between.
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

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs, and best starting at 1 leaves a
    // lone zero uncompressed: 1,0,0,2,0,0,3,4 becomes "1::2:0:0:3:4".
    if (j - i > best) best = j - i, compress = i;
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // After the first piece, the previous one has already written a colon, so one more completes
      // the "::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nibble = (address[i] >> shift) & 0xF;
      // Leading zeros are dropped, but the last nibble is written in any case, so a zero piece
      // gives "0".
      if (piece.empty() && nibble == 0 && shift != 0) continue;
      piece += kHex[nibble];
    }
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // libidn2 gets a C string, which would end at an embedded NUL and leave the rest of the name
  // unchecked.
  if (domain.find('\0') != std::string_view::npos) return std::nullopt;
  bool ascii = true;
  for (char ch : domain) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  bool has_xn = false;
  if (ascii) {
    for (auto label : split_dots(domain)) has_xn = has_xn || starts_with_xn(label);
  }
  std::string result;
  // Plain ASCII names are only lower-cased, so a name such as "a_b" doesn't meet libidn2's
  // stricter rules. An "xn--" label takes the other branch to have its encoded form checked.
  if (ascii && !has_xn) {
    result.reserve(domain.size());
    for (char ch : domain) result.push_back(static_cast<char>(ascii_lower(static_cast<unsigned char>(ch))));
  } else {
    // UTS #46 non-transitional processing. libidn2 also applies the hyphen
    // and IDNA2008 symbol rules, so it refuses a few hosts browsers take.
    std::string input(domain);
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(input.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) {
      std::free(out);
      return std::nullopt;
    }
    result = out;
    std::free(out);
    if (breaks_bidi_rule(result)) return std::nullopt;
  }
  if (result.empty()) return std::nullopt;
  // Checking the result covers both branches and what percent-decoding brought in: "a%2Fb" arrives
  // as "a/b" and is refused for its slash.
  for (char ch : result) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || is_forbidden_domain_code_point(c)) return std::nullopt;
  }
  return result;
}

std::optional<Host> parse_host(std::u32string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return Host{HostKind::Ipv6, "[" + serialize_ipv6(*address) + "]"};
  }
  if (opaque) {
    std::string out;
    for (char32_t c : input) {
      if (is_forbidden_host_code_point(c)) return std::nullopt;
      append_percent_encoded(out, c, EncodeSet::C0Control);
    }
    if (out.empty()) return Host{HostKind::Empty, ""};
    return Host{HostKind::Opaque, out};
  }
  if (input.empty()) return std::nullopt;
  std::string domain = percent_decode(encode_utf8(input));
  if (!decode_utf8(domain)) return std::nullopt;  // would decode to U+FFFD, which IDNA refuses
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // The IPv4 test must follow decoding and mapping, so that "%31" counts as the digit 1.
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return Host{HostKind::Ipv4, serialize_ipv4(*v4)};
  }
  return Host{HostKind::Domain, *ascii};
}

}  // namespace nuvra::url::detail
