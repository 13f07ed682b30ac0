/*
 * Looks up the bidi class of code points in a range table and judges whole labels by those
 * classes. The first character decides which set of rules applies to a label, and the last one
 * that is not a non-spacing mark decides whether its ending is allowed. has_rtl only detects
 * right-to-left content; applying the rule to the other labels of the domain is left to the
 * caller.
 */
#include "gateway/url_bidi.h"

#include <algorithm>

namespace nuvra::url::detail {

BidiClass bidi_class(char32_t c) {
  const BidiRange* end = kBidiRanges + kBidiRangeCount;
  // Finds the first range that starts after `c`, so the one before it is the only candidate. This
  // needs the table sorted by `first` without overlaps; a gap counts as L.
  const BidiRange* r =
      std::upper_bound(kBidiRanges, end, c, [](char32_t v, const BidiRange& x) { return v < x.first; });
  if (r == kBidiRanges) return BidiClass::L;
  --r;
  return c <= r->last ? r->cls : BidiClass::L;
}

bool has_rtl(std::u32string_view label) {
  return std::any_of(label.begin(), label.end(), [](char32_t c) {
    auto b = bidi_class(c);
    return b == BidiClass::R || b == BidiClass::AL || b == BidiClass::AN;
  });
}

bool satisfies_bidi_rule(std::u32string_view label) {
  using B = BidiClass;
  if (label.empty()) return true;
  const B first = bidi_class(label.front());
  // The last character that is not a non-spacing mark.
  B last = B::NSM;
  for (auto it = label.rbegin(); it != label.rend() && last == B::NSM; ++it) last = bidi_class(*it);
  if (first == B::R || first == B::AL) {
    bool en = false, an = false;
    for (char32_t c : label) {
      switch (bidi_class(c)) {
        case B::EN:
          en = true;
          break;
        case B::AN:
          an = true;
          break;
        case B::R:
        case B::AL:
        case B::ES:
        case B::CS:
        case B::ET:
        case B::ON:
        case B::BN:
        case B::NSM:
          break;
        default:
          return false;
      }
    }
    // European and Arabic-Indic digits may each occur in a right-to-left label, but not both.
    if (en && an) return false;
    return last == B::R || last == B::AL || last == B::EN || last == B::AN;
  }
  if (first == B::L) {
    for (char32_t c : label) {
      switch (bidi_class(c)) {
        case B::L:
        case B::EN:
        case B::ES:
        case B::CS:
        case B::ET:
        case B::ON:
        case B::BN:
        case B::NSM:
          break;
        default:
          return false;
      }
    }
    return last == B::L || last == B::EN;
  }
  // A label that starts with any other class, such as a digit (EN), fails.
  return false;
}

}  // namespace nuvra::url::detail
