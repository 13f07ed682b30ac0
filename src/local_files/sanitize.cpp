#include "local_files/sanitize.h"

#include <algorithm>
#include <array>

#include "runtime/text.h"

namespace nuvra::local_files {

namespace {

bool is_refused_char(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case U'|':
    case U'"':
    case U'*':
    case U':':
    case U'<':
    case U'>':
    case U'?':
      return true;
    default:
      return false;
  }
}

bool is_trimmed(char32_t c) { return c == U'.' || rt::is_unicode_white_space(c); }

bool is_reserved_device_name(std::u32string_view stem) {
  std::string lower;
  for (char32_t c : stem) {
    if (c > 0x7F) return false;
    lower.push_back(char(c >= U'A' && c <= U'Z' ? c + 32 : c));
  }
  static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  if (std::find(kPlain.begin(), kPlain.end(), lower) != kPlain.end()) return true;
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' &&
         lower[3] <= '9';
}

std::size_t utf8_length(std::u32string_view text) {
  std::size_t n = 0;
  for (char32_t c : text) n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  return n;
}

}  // namespace

std::string sanitize_file_name(std::string_view requested) {
  std::u32string name = rt::decode_utf8_lossy(requested);

  // Only the last component of either separator counts.
  if (auto cut = name.find_last_of(U"/\\"); cut != std::u32string::npos) name.erase(0, cut + 1);

  // Replacement comes before trimming, so a tab at either end stays as "_".
  for (char32_t& c : name) {
    if (is_refused_char(c)) c = U'_';
  }

  auto first = std::find_if_not(name.begin(), name.end(), is_trimmed);
  auto last = std::find_if_not(name.rbegin(), name.rend(), is_trimmed).base();
  if (first >= last) return kFallbackName;
  name = std::u32string(first, last);

  std::u32string suffix;
  if (auto dot = name.rfind(U'.'); dot != std::u32string::npos && dot != 0 && name.size() - dot - 1 <= 16) {
    suffix = name.substr(dot);
    name.resize(dot);
  }
  std::u32string stem = std::move(name);

  if (stem.size() > kMaxNameChars - suffix.size()) stem.resize(kMaxNameChars - suffix.size());
  // Then the byte cap, cut between scalar values; the suffix is kept whole.
  const std::size_t stem_bytes = kMaxNameBytes - utf8_length(suffix);
  while (utf8_length(stem) > stem_bytes) stem.pop_back();

  while (!stem.empty() && stem.back() == U'.') stem.pop_back();
  if (is_reserved_device_name(stem)) stem.insert(stem.begin(), U'_');
  return rt::encode_utf8(stem) + rt::encode_utf8(suffix);
}

}  // namespace nuvra::local_files
