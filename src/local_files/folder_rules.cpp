/*
 * Decides whether a folder may be saved into or watched. The rule sets are read from the
 * environment into plain structs, and the tests then compare a folder with them component by
 * component, after a purely textual search for known start-up folders. Watching builds on the
 * saving rules and adds the home, private and system folders. Because a link can hide where a
 * folder really lies, roots are stored in given and canonical form, and a watched folder is tested
 * in both.
 */
#include "local_files/folder_rules.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "base/files/paths.h"
#include "runtime/text.h"

namespace nuvra::local_files {

namespace fs = std::filesystem;

namespace {

// Written in lower case with a slash at both ends, so a piece matches whole components only:
// "/.config/autostartish/" does not contain "/.config/autostart/".
constexpr std::array<std::string_view, 6> kRefusedPieces = {
    "/start menu/programs/startup/", "/.config/autostart/",     "/etc/xdg/autostart/",
    "/library/launchagents/",        "/library/launchdaemons/", "/library/startupitems/",
};

// Full Unicode lower-casing through the C.UTF-8 tables (ASCII only when the
// locale is missing).
std::u32string to_lower(std::u32string text) {
  // Created once and kept for the life of the process; when it is null, the loop below leaves
  // characters beyond ASCII unchanged.
  static locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  for (char32_t& c : text) {
    if (c >= U'A' && c <= U'Z') {
      c += 32;
    } else if (c > 0x7F && utf8_locale) {
      c = char32_t(towlower_l(wint_t(c), utf8_locale));
    }
  }
  return text;
}

// An unset, empty or relative value counts as absent, so it never becomes a rule relative to the
// working folder.
std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || *v != '/') return std::nullopt;
  return fs::path(v);
}

fs::path absolute_of(const fs::path& p) {
  if (p.is_absolute()) return p;
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? p : normalize_lexically(cwd / p);
}

constexpr std::array<std::string_view, 17> kSystemTrees = {
    "/bin",  "/boot", "/dev", "/etc",  "/lib", "/lib32", "/lib64", "/libx32", "/opt",
    "/proc", "/root", "/run", "/sbin", "/srv", "/sys",   "/usr",   "/var",
};

// Given and canonical forms of an absolute path, the second only when it differs.
void add_forms(std::vector<fs::path>& out, const fs::path& p) {
  out.push_back(p);
  if (auto c = canonical_with_missing_tail(p); c && !files::same_path(*c, p)) out.push_back(*c);
}

bool within_any(const fs::path& folder, const std::vector<fs::path>& roots) {
  for (const auto& r : roots) {
    if (files::is_within(folder, r)) return true;
  }
  return false;
}

// The order of the tests decides: the refusals for home, private and launch folders come first,
// then the exemption for home and scratch, and the system trees last. Moving the exemption up
// would let "~/Library/LaunchAgents" through, which is not hidden and is refused only by
// is_refused_folder.
bool refused_for_watching(const fs::path& folder, const WatchRules& rules) {
  if (files::same_path(folder, "/")) return true;
  bool in_home = false;
  for (const auto& home : rules.homes) {
    // A home of "/" is skipped, since every absolute folder would lie in it and escape the system
    // trees.
    if (files::same_path(home, "/") || !files::is_within(folder, home)) continue;
    if (files::same_path(folder, home)) return true;
    const fs::path inside = folder.lexically_relative(home);
    // Only the first component below the home counts: with home "/home/u", "/home/u/.ssh/x" gives
    // ".ssh/x" and is refused, while "project/.git" is not.
    if (inside.begin()->native().starts_with(".")) return true;
    in_home = true;
  }
  if (within_any(folder, rules.private_trees)) return true;
  if (is_refused_folder(folder, rules.launch)) return true;
  if (in_home || within_any(folder, rules.scratch)) return false;
  for (auto tree : kSystemTrees) {
    if (files::is_within(folder, fs::path(tree))) return true;
  }
  return false;
}

bool in_launch_tree(const fs::path& folder, const LaunchFolders& launch) {
  for (const auto& t : launch.trees) {
    if (files::is_within(folder, t)) return true;
  }
  for (const auto& parent : launch.cron_parents) {
    if (!files::is_within(folder, parent)) continue;
    auto rel = folder.lexically_relative(parent);
    auto first = rel.begin();
    // "/etc/cron.d/x" relative to "/etc" is "cron.d/x", whose first component matches. "/etc"
    // itself gives "." and does not.
    if (first != rel.end() && first->native().starts_with("cron")) return true;
  }
  return false;
}

}  // namespace

LaunchFolders launch_folders_from_env() {
  LaunchFolders out;
  auto add = [&](const fs::path& p) {
    out.trees.push_back(p);
    if (auto c = canonical_with_missing_tail(p); c && !files::same_path(*c, p)) out.trees.push_back(*c);
  };
  auto home = env_path("HOME");
  auto config_home = env_path("XDG_CONFIG_HOME");
  auto data_home = env_path("XDG_DATA_HOME");
  if (home) {
    add(*home / ".config/autostart");
    add(*home / ".config/systemd");
    add(*home / ".config/environment.d");
    add(*home / ".local/share/systemd");
  }
  // Added besides the defaults under HOME, not in place of them, so both locations are refused.
  if (config_home) {
    add(*config_home / "autostart");
    add(*config_home / "systemd");
    add(*config_home / "environment.d");
  }
  if (data_home) add(*data_home / "systemd");
  std::string dirs = std::getenv("XDG_CONFIG_DIRS") ? std::getenv("XDG_CONFIG_DIRS") : "";
  if (dirs.empty()) dirs = "/etc/xdg";
  // Splits at colons: "/a:rel:/b" adds "/a/autostart" and "/b/autostart" and skips the relative
  // entry. The last piece sets `start` to one past the size, which ends the loop.
  for (std::size_t start = 0; start <= dirs.size();) {
    auto end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string entry = dirs.substr(start, end - start);
    if (!entry.empty() && entry[0] == '/') add(fs::path(entry) / "autostart");
    start = end + 1;
  }
  for (const char* p : {"/etc/systemd", "/usr/lib/systemd", "/etc/profile.d", "/etc/init.d", "/var/spool/cron"}) {
    add(p);
  }
  out.cron_parents.push_back("/etc");
  if (auto c = files::canonical_path("/etc"); c && !files::same_path(*c, "/etc")) out.cron_parents.push_back(*c);
  return out;
}

WatchRules watch_rules_from_env() {
  WatchRules out;
  if (auto home = env_path("HOME")) add_forms(out.homes, normalize_lexically(*home));
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
    if (auto p = env_path(name)) add_forms(out.private_trees, normalize_lexically(*p));
  }
  for (const char* p : {"/tmp", "/var/tmp", "/run/media"}) add_forms(out.scratch, p);
  if (auto tmp = env_path("TMPDIR")) add_forms(out.scratch, normalize_lexically(*tmp));
  out.launch = launch_folders_from_env();
  return out;
}

bool is_refused_watch_folder(const fs::path& folder, const WatchRules& rules) {
  // Refused outright, because a system call would see only the part before the NUL while the text
  // tests see it whole.
  if (folder.native().find('\0') != std::string::npos) return true;
  if (refused_for_watching(normalize_lexically(absolute_of(folder)), rules)) return true;
  auto c = files::canonical_path(folder);
  // Without a canonical form the result of the test as given stands.
  return c && refused_for_watching(*c, rules);
}

bool is_refused_folder_text(const fs::path& folder) {
  std::u32string text = rt::decode_utf8_lossy(folder.native());
  for (char32_t& c : text) {
    if (c == U'\\') c = U'/';
  }
  // The added slashes let a piece match at either end of the text: ".config/autostart" becomes
  // "/.config/autostart/". An empty folder becomes "//", which matches nothing.
  std::string lowered = "/" + rt::encode_utf8(to_lower(std::move(text))) + "/";
  for (auto piece : kRefusedPieces) {
    if (lowered.find(piece) != std::string::npos) return true;
  }
  return false;
}

bool is_refused_folder(const fs::path& folder, const LaunchFolders& launch) {
  if (is_refused_folder_text(folder)) return true;
  // An empty folder stands for the working folder.
  if (folder.empty()) return in_launch_tree(absolute_of("."), launch);
  return in_launch_tree(absolute_of(normalize_lexically(folder)), launch);
}

// Works on the text alone, so "link/.." becomes the link's parent folder, even where the disk
// would lead elsewhere. Callers that must see through links also test a canonical form.
fs::path normalize_lexically(const fs::path& p) {
  std::vector<fs::path> parts;
  fs::path root = p.root_path();
  for (const auto& c : p.relative_path()) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  fs::path out = root;
  for (const auto& c : parts) out /= c;
  return out;
}

std::optional<fs::path> canonical_with_missing_tail(const fs::path& folder) {
  fs::path existing = folder.empty() ? fs::path(".") : folder;
  std::vector<fs::path> missing;
  std::error_code ec;
  while (!fs::exists(existing, ec)) {
    auto name = existing.filename();
    // Such a name cannot be put back as a missing component, so the climb ends here and
    // canonical_path decides.
    if (name.empty() || name == "." || name == "..") break;
    missing.push_back(name);
    existing = existing.parent_path();
    if (existing.empty()) existing = ".";
  }
  auto c = files::canonical_path(existing);
  if (!c) return std::nullopt;
  // The names were collected from the innermost outwards, hence the reverse walk: for "/a/b/c"
  // with only "/a" present, `missing` holds c, b and the result is "/a/b/c".
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) *c /= *it;
  return c;
}

}  // namespace nuvra::local_files
