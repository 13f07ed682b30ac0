/*
 * Extracts version strings from three kinds of add-on file by plain text search, without an XML,
 * Python or TOML parser. The three functions are independent and hold no state; each works on
 * views into the caller's text and copies only the version it returns.
 */
#include "gateway/addons/addons_version.h"

#include <algorithm>
#include <vector>

#include "runtime/text.h"

namespace nuvra::gateway::addons {

std::optional<std::string> extension_bundle_version(std::string_view xml) {
  // The opening quote is part of the marker, so a single-quoted attribute is never found.
  constexpr std::string_view kMarker = "ExtensionBundleVersion=\"";
  auto start = xml.find(kMarker);
  if (start == std::string_view::npos) return std::nullopt;
  start += kMarker.size();
  auto end = xml.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  auto value = rt::trim_unicode_whitespace(xml.substr(start, end - start));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> bl_info_version(std::string_view py) {
  auto key = py.find("\"version\"");
  if (key == std::string_view::npos) key = py.find("'version'");
  if (key == std::string_view::npos) return std::nullopt;
  auto open = py.find('(', key);
  if (open == std::string_view::npos) return std::nullopt;
  auto close = py.find(')', open);
  if (close == std::string_view::npos) return std::nullopt;

  std::string_view inside = py.substr(open + 1, close - open - 1);
  std::vector<std::string_view> pieces;
  // Splits at commas. On the last piece comma is npos, so substr takes all that remains and the
  // loop ends after it.
  for (;;) {
    auto comma = inside.find(',');
    auto piece = rt::trim_unicode_whitespace(inside.substr(0, comma));
    // Skipping empty pieces lets a one-element tuple work: "(1,)" splits into "1" and "", and
    // gives "1".
    if (!piece.empty()) pieces.push_back(piece);
    if (comma == std::string_view::npos) break;
    inside.remove_prefix(comma + 1);
  }
  if (pieces.empty()) return std::nullopt;
  std::string version;
  for (auto piece : pieces) {
    // A sign, quote or letter rejects the whole version instead of dropping that piece, which
    // would yield a wrong number.
    if (!std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    if (!version.empty()) version += '.';
    version += piece;
  }
  return version;
}

std::optional<std::string> extension_manifest_version(std::string_view toml) {
  constexpr std::string_view kKey = "version";
  while (!toml.empty()) {
    auto nl = toml.find('\n');
    std::string_view line = toml.substr(0, nl);
    // A last line without a newline leaves the view empty, which ends the loop.
    toml = nl == std::string_view::npos ? std::string_view() : toml.substr(nl + 1);
    line = rt::trim_unicode_whitespace(line);  // also drops the carriage return of CR LF
    if (line.size() <= kKey.size() || line.substr(0, kKey.size()) != kKey) continue;
    auto rest = rt::trim_unicode_whitespace(line.substr(kKey.size()));
    // Rejects keys that merely begin with the word: for version_name the rest starts with '_'.
    if (rest.empty() || rest.front() != '=') continue;
    auto value = rt::trim_unicode_whitespace(rest.substr(1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    // With nothing left after the quotes, the search goes on to the next line.
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

}  // namespace nuvra::gateway::addons
