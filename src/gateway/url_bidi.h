// Internal to the url module: the bidi rule of IDNA (RFC 5893, section 2),
// which libidn2 checks only in part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nuvra::url::detail {

enum class BidiClass : std::uint8_t { L, R, AL, EN, ES, CS, ET, ON, BN, NSM, AN, Other };

struct BidiRange {
  char32_t first, last;
  BidiClass cls;
};

extern const BidiRange kBidiRanges[];
extern const std::size_t kBidiRangeCount;

BidiClass bidi_class(char32_t c);

// A label with a character of class R, AL or AN makes its domain a bidi
// domain name, whose labels must then each satisfy the rule.
bool has_rtl(std::u32string_view label);
bool satisfies_bidi_rule(std::u32string_view label);

}  // namespace nuvra::url::detail
