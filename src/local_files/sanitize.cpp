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
    case U'?': return true;
    default: return false;
  }
}

bool is_trimmed(char32_t c) { return c == U'.' || rt::is_unicode_white_space(c); }

bool is_reserved_device_name(std::u32string_view stem) {
  std::string lower;
  for (char32_t c : stem) {
    if (c > 0x7F) return false;
    lower.push_back(rt::ascii_lower(char(c)));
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

bool fits(std::u32string_view name) { return name.size() <= kMaxNameChars && utf8_length(name) <= kMaxNameBytes; }

// A name that is already one trimmed component: split off a short
// extension, drop the stem's trailing dots, mark device names.
std::string finish(std::u32string stem, std::u32string suffix) {
  while (!stem.empty() && stem.back() == U'.') stem.pop_back();
  if (is_reserved_device_name(stem)) stem.insert(stem.begin(), U'_');
  return rt::encode_utf8(stem) + rt::encode_utf8(suffix);
}

// `name` trimmed and within both caps.
std::string sanitize_fitting(std::u32string name) {
  std::u32string suffix;
  if (auto dot = name.rfind(U'.'); dot != std::u32string::npos && dot != 0 && name.size() - dot - 1 <= 16) {
    suffix = name.substr(dot);
    name.resize(dot);
  }
  return finish(std::move(name), std::move(suffix));
}

// Cuts `text` to at most `chars` characters and `bytes` bytes.
void cut(std::u32string& text, std::size_t chars, std::size_t bytes) {
  if (text.size() > chars) text.resize(chars);
  std::size_t n = utf8_length(text);
  while (n > bytes) {
    n -= utf8_length(std::u32string_view(&text.back(), 1));
    text.pop_back();
  }
}

}  // namespace

std::string sanitize_file_name(std::string_view requested) {
  std::u32string name = rt::decode_utf8_lossy(requested);

  // Only the last component of either separator counts.
  if (auto slash = name.find_last_of(U"/\\"); slash != std::u32string::npos) name.erase(0, slash + 1);

  // Replacement comes before trimming, so a tab at either end stays as "_".
  for (char32_t& c : name) {
    if (is_refused_char(c)) c = U'_';
  }

  auto first = std::find_if_not(name.begin(), name.end(), is_trimmed);
  auto last = std::find_if_not(name.rbegin(), name.rend(), is_trimmed).base();
  if (first >= last) return kFallbackName;
  name = std::u32string(first, last);
  if (fits(name)) return sanitize_fitting(std::move(name));

  // Too long: the cut falls in the stem and the text after the last "."
  // stays whole, also when it is longer than an extension is taken to be,
  // as long as it leaves the stem at least half of each cap.
  if (auto dot = name.rfind(U'.'); dot != std::u32string::npos && dot != 0) {
    std::u32string suffix = name.substr(dot);
    const std::size_t suffix_bytes = utf8_length(suffix);
    if (suffix.size() <= kMaxNameChars / 2 && suffix_bytes <= kMaxNameBytes / 2) {
      name.resize(dot);
      cut(name, kMaxNameChars - suffix.size(), kMaxNameBytes - suffix_bytes);
      return finish(std::move(name), std::move(suffix));
    }
  }
  // Nothing to keep whole: the name is cut, and what is left is read again
  // as a name, so that the result is what it sanitises to (a cut may leave
  // white space or dots at the end, or a new short extension).
  cut(name, kMaxNameChars, kMaxNameBytes);
  last = std::find_if_not(name.rbegin(), name.rend(), is_trimmed).base();
  name.erase(last, name.end());
  return sanitize_fitting(std::move(name));
}

}  // namespace nuvra::local_files
