// Folders the program never saves into automatically: start-up and launch
// folders. Two tests: the lexical pieces of every desktop system (a folder
// whose lower-cased text contains "/library/launchagents/" and the like), and
// the launch folders of this Linux session (autostart, systemd units,
// environment.d, profile.d, init.d, cron), compared component by component in
// both their given and their canonical form.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace nuvra::local_files {

struct LaunchFolders {
  // Refused with everything below them (each given and canonical form).
  std::vector<std::filesystem::path> trees;
  // Refused when the folder lies in a child of one of these whose name
  // begins with "cron" ("/etc/cron.d", "/etc/cron.daily", ...).
  std::vector<std::filesystem::path> cron_parents;
};

// From HOME, XDG_CONFIG_HOME, XDG_CONFIG_DIRS and XDG_DATA_HOME as they are now.
LaunchFolders launch_folders_from_env();

// The lexical pieces only (never fails; false for an empty path).
bool is_refused_folder_text(const std::filesystem::path& folder);
// The lexical pieces, then the Linux launch folders; `folder` is compared
// as given (relative folders against the working folder).
bool is_refused_folder(const std::filesystem::path& folder, const LaunchFolders& launch);

// What the page may not watch: every new file in a watched folder becomes
// readable to it.
struct WatchRules {
  // The home, as given and canonical: refused itself, with its hidden
  // folders and everything below them (~/.ssh, ~/.gnupg, ~/.config, …).
  std::vector<std::filesystem::path> homes;
  // Refused with everything below them: the XDG configuration, data, state
  // and cache homes, each given and canonical.
  std::vector<std::filesystem::path> private_trees;
  // Never system folders however they lie: /tmp, /var/tmp, /run/media and
  // $TMPDIR (the home counts as such too).
  std::vector<std::filesystem::path> scratch;
  LaunchFolders launch;
};

// From HOME, the XDG variables and TMPDIR as they are now.
WatchRules watch_rules_from_env();

// Refused for watching: the root, the system's folders and everything below
// them (/etc, /usr, /var, /proc, /sys, /dev, /boot, /run, /root, /opt, /srv
// and the program folders), the folders of the rules above, and every folder
// that saving refuses (is_refused_folder). `folder` is tested as given
// (normalised; relative against the working folder) and in canonical form.
bool is_refused_watch_folder(const std::filesystem::path& folder, const WatchRules& rules);

// "." dropped, ".." removes the component before it (nothing at the root or
// at the start of a relative path); the disk is not touched.
std::filesystem::path normalize_lexically(const std::filesystem::path& p);

// The nearest existing ancestor of `folder` (itself included) in canonical
// form, followed by the missing names in order; nullopt when no part
// resolves. A relative folder starts from the working folder.
std::optional<std::filesystem::path> canonical_with_missing_tail(const std::filesystem::path& folder);

}  // namespace nuvra::local_files
