/*
 * Holds the updater's pure rules: reading and ordering versions, filling URL templates and
 * checking a release record. Parsing and comparing depend on each other, since the comparison
 * relies on identifiers that parse_semver has already checked. A record is read field by field,
 * and the first broken rule ends the reading with an error that names it.
 */
#include "framework/updater.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "runtime/json_reader.h"

namespace nuvra::fw {

namespace {

bool numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Refuses a leading zero ("01", though "0" is fine) and a value too large for the type, so a huge
// version part fails instead of wrapping.
std::optional<unsigned long long> number(std::string_view s) {
  if (!numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty pieces are kept, so "a..b" gives "a", "" and "b" and the callers can refuse the empty one.
// The pieces are views into s and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (;;) {
    auto i = s.find(sep, pos);
    out.push_back(s.substr(pos, i == std::string_view::npos ? s.npos : i - pos));
    if (i == std::string_view::npos) break;
    pos = i + 1;
  }
  return out;
}

bool ident_ok(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

// "2024-01-31T12:00:00Z", with optional fraction and numeric offset.
bool rfc3339(std::string_view s) {
  auto d = [&](std::size_t i) { return i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); };
  if (s.size() < 20) return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!d(i)) return false;
  }
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':') {
    return false;
  }
  // Index 19 is the first character after the seconds; a fraction, if present, moves it on to the
  // zone.
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!d(i)) return false;
    while (d(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    // A numeric offset is six characters, as in "+02:00", and must end the text.
    return i + 6 == s.size() && d(i + 1) && d(i + 2) && s[i + 3] == ':' && d(i + 4) && d(i + 5);
  }
  return false;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  // Build metadata is cut off before the dash is looked for, because it may hold one itself:
  // "1.2.3+a-b" has no pre-release part.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.')) {
      if (!ident_ok(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  SemVer v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    // Only the first dash separates, so "1.2.3-rc-1" has the single identifier "rc-1". "1.2.3-"
    // gives one empty identifier and is refused.
    for (auto id : split(text.substr(dash + 1), '.')) {
      if (!ident_ok(id) || (numeric(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto parts = split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release ranks above its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool nx = numeric(x), ny = numeric(y);
    if (nx && ny) {
      // Without leading zeros the longer number is the larger, so "2" ranks below "11" with no
      // conversion and no overflow. At equal length, text order is number order.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (nx != ny) {
      // A numeric identifier ranks below one with letters: "alpha.1" comes before "alpha.beta".
      return nx ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  if (a.pre.size() == b.pre.size()) return 0;
  // With all shared identifiers equal, the longer list wins: "alpha" comes before "alpha.1".
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

std::string fill_update_url(std::string url, const std::string& target, const std::string& arch,
                            const std::string& version) {
  const std::pair<std::string, std::string> subs[] = {
      {"{{target}}", target}, {"{{arch}}", arch}, {"{{current_version}}", version}};
  for (const auto& [from, to] : subs) {
    // The search goes on after the inserted text, so a value that contains its own placeholder
    // cannot loop forever.
    for (auto pos = url.find(from); pos != std::string::npos; pos = url.find(from, pos + to.size())) {
      url.replace(pos, from.size(), to);
    }
  }
  return url;
}

Expected<ReleaseRecord, std::string> read_release_record(std::string_view text, const std::string& target_key) {
  auto j = rt::read_json(text);
  // Text that is not readable JSON becomes a null value, which is then refused as not being an
  // object.
  return parse_release_record(j ? *j : Json(), target_key);
}

Expected<ReleaseRecord, std::string> parse_release_record(const Json& j, const std::string& target_key) {
  auto bad = [](const std::string& why) { return make_unexpected("the update feed's release record " + why); };
  if (!j.is_object()) return bad("is not a JSON object");
  ReleaseRecord r;
  r.raw = j;
  auto v = j.find("version");
  if (v == j.end() || !v->is_string() || !parse_semver(v->get<std::string>())) return bad("has no valid \"version\"");
  r.version = v->get<std::string>();
  // The stored version loses its "v" ("v0.2.0" becomes "0.2.0"), while raw keeps the feed's
  // spelling.
  if (!r.version.empty() && (r.version[0] == 'v' || r.version[0] == 'V')) r.version.erase(0, 1);
  if (auto n = j.find("notes"); n != j.end() && !n->is_null()) {
    if (!n->is_string()) return bad("has \"notes\" that are not text");
    r.notes = n->get<std::string>();
  }
  if (auto d = j.find("pub_date"); d != j.end() && !d->is_null()) {
    if (!d->is_string() || !rfc3339(d->get<std::string>())) return bad("has an invalid \"pub_date\"");
    r.pub_date = d->get<std::string>();
  }
  // The record itself serves as the entry unless it has "platforms"; then only the target's entry
  // counts, and a top-level "url" is not a fallback.
  const Json* entry = &j;
  if (auto p = j.find("platforms"); p != j.end()) {
    if (!p->is_object()) return bad("has \"platforms\" that are not an object");
    auto e = p->find(target_key);
    if (e == p->end() || !e->is_object()) return bad("has no entry for " + target_key);
    entry = &*e;
  }
  auto url = entry->find("url");
  auto sig = entry->find("signature");
  if (url == entry->end() || !url->is_string() || sig == entry->end() || !sig->is_string()) {
    return bad("has no \"url\" and \"signature\" for " + target_key);
  }
  r.url = url->get<std::string>();
  r.signature = sig->get<std::string>();
  if (r.url.rfind("https://", 0) != 0) return bad("names a download that is not https");
  if (r.signature.empty()) return bad("has an empty \"signature\"");
  return r;
}

}  // namespace nuvra::fw
