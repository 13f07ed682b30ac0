/*
 * Checks the folder rules from the pure text functions up to the full watch decision. The fixture
 * points HOME and the XDG configuration variables into a temporary tree, and each test reads its
 * rules from the environment only after its folders and links are in place, since canonical forms
 * depend on what exists at that moment. The tables pair refused folders with near misses, so that
 * both a missed refusal and an overly broad one fail.
 */
#include "local_files/folder_rules.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace nuvra::local_files {
namespace {

// Covers a match at the start and at the end of the text, mixed case, backslashes and subfolders.
// The rows with a few extra letters, such as "LaunchAgentsX", guard against matching part of a
// component.
TEST(RefusedFolderText, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/Users/u/Library/LaunchAgents", true},
      {"/Users/u/Library/LaunchAgents/sub", true},
      {"/Library/StartupItems", true},
      {"/Library/LaunchDaemons/", true},
      {"/Users/u/Library/LaunchAgentsX", false},
      {"/Users/u/Pictures", false},
      {"/home/u/.config/autostart", true},
      {"/home/u/.CONFIG/Autostart/x", true},
      {"/etc/xdg/autostart", true},
      {"C:\\Users\\u\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup", true},
      {"relative/.config/autostart", true},
      {".config/autostart", true},
      {"", false},
      {"/home/u/.config/autostartish", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(is_refused_folder_text(in), want) << in;
}

// The inputs need not exist, since nothing here touches the disk. The rows with too many ".." show
// that the surplus is dropped, at the root as well as at the start of a relative path.
TEST(NormalizeLexically, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Users/u/Library/LaunchAgents/../LaunchAgents", "/Users/u/Library/LaunchAgents"},
      {"/a/./b/../c", "/a/c"},
      {"/..", "/"},
      {"/a/../..", "/"},
      {"../x", "x"},
      {"a//b/", "a/b"},
      {".", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_lexically(in).string(), want) << in;
}

class LaunchFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", (tmp_ / "home").string());
    env_.set("XDG_CONFIG_HOME", (tmp_ / "cfg").string());
    // The middle entry is relative and must be skipped without ending the split: the cases expect
    // the folders before and after it to be refused.
    env_.set("XDG_CONFIG_DIRS", tmp_.path().string() + "/sysxdg:relative:/opt/xdg");
  }
  test::TempDir tmp_{"nuvra-folders"};
  test::ScopedEnv env_;
};

// The folders are compared by name, so those in the temporary tree need not be created.
// "/etc/crontab" is refused because only the beginning of the name is tested, while "/etc/xcron"
// and "/etc" itself are not.
TEST_F(LaunchFolderTest, LinuxStartupFoldersAreRefusedAsGiven) {
  const auto launch = launch_folders_from_env();
  const std::string t = tmp_.path().string();
  const std::vector<std::pair<std::string, bool>> cases = {
      {t + "/cfg/autostart", true},
      {t + "/cfg/autostart/deeper", true},
      {t + "/cfg/autostartx", false},
      {t + "/cfg/systemd/user", true},
      {t + "/cfg/environment.d", true},
      {t + "/home/.config/systemd", true},
      {t + "/home/.local/share/systemd/user", true},
      {t + "/home/.config/environment.d", true},
      {t + "/sysxdg/autostart", true},
      {"/opt/xdg/autostart/x", true},
      {"/etc/systemd/system", true},
      {"/usr/lib/systemd/user", true},
      {"/etc/profile.d", true},
      {"/etc/init.d", true},
      {"/etc/cron.d", true},
      {"/etc/cron.daily/sub", true},
      {"/etc/crontab", true},
      {"/var/spool/cron/crontabs", true},
      {"/etc", false},
      {"/etc/xcron", false},
      {"/var/spool", false},
      {t + "/home/Pictures", false},
      {t + "/home/.config", false},
      {t + "/cfg/autostart/../x", false},  // normalised first
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(is_refused_folder(in, launch), want) << in;
}

TEST_F(LaunchFolderTest, CanonicalFormCatchesALinkIntoAStartupFolder) {
  // The two link targets are caught by different rules: the first by the textual pieces, the
  // second by the launch tree under XDG_CONFIG_HOME.
  std::filesystem::create_directories(tmp_ / "home/Library/LaunchAgents");
  std::filesystem::create_directories(tmp_ / "cfg/systemd/user");
  std::filesystem::create_symlink(tmp_ / "home/Library/LaunchAgents", tmp_ / "home/x");
  std::filesystem::create_symlink(tmp_ / "cfg/systemd", tmp_ / "home/units");
  const auto launch = launch_folders_from_env();

  // As given, neither link looks refused; through the link both are.
  for (const char* rel : {"home/x", "home/units/user/new"}) {
    auto given = tmp_ / rel;
    // For "home/units/user/new" the last name does not exist, so the climb stops at
    // "home/units/user", which resolves to "cfg/systemd/user", and "new" is appended again.
    auto c = canonical_with_missing_tail(given);
    ASSERT_TRUE(c) << rel;
    EXPECT_TRUE(is_refused_folder(*c, launch)) << *c;
  }
  // The link's own path contains none of the pieces, which shows that the refusal above comes from
  // resolving it.
  EXPECT_FALSE(is_refused_folder_text(tmp_ / "home/x"));
  auto c = canonical_with_missing_tail(tmp_ / "home/x/new/deeper");
  ASSERT_TRUE(c);
  // Two missing names must come back in their original order. The expected value is made canonical
  // too, so the test holds even if the temporary folder is itself reached through a link.
  EXPECT_EQ(*c, std::filesystem::canonical(tmp_ / "home/Library/LaunchAgents") / "new/deeper");
}

TEST_F(LaunchFolderTest, RefusedFolderReachedThroughALinkedHome) {
  // HOME itself is a link: the refused folder is known in both forms.
  std::filesystem::create_directories(tmp_ / "real-home/.config/systemd");
  std::filesystem::create_symlink(tmp_ / "real-home", tmp_ / "link-home");
  // Must come before launch_folders_from_env, which reads HOME when called. XDG_CONFIG_HOME still
  // points to "cfg", so the refusals below can only come from the entries built from HOME.
  env_.set("HOME", (tmp_ / "link-home").string());
  const auto launch = launch_folders_from_env();
  EXPECT_TRUE(is_refused_folder(tmp_ / "real-home/.config/systemd/user", launch));
  EXPECT_TRUE(is_refused_folder(tmp_ / "link-home/.config/systemd", launch));
}

// Folders the page may not watch: the root and the system's folders, the
// home and its hidden folders, the private XDG folders and the start-up
// folders; given or through a link. Ordinary folders stay watchable.
TEST_F(LaunchFolderTest, WatchingRefusesSystemHomeAndHiddenFolders) {
  namespace fs = std::filesystem;
  // The canonical base keeps links above the temporary folder out of the cases, so each link that
  // matters is one made below.
  const fs::path t = fs::canonical(tmp_.path());
  const fs::path home = t / "home";
  for (const char* d : {"home/.ssh", "home/.config/nuvra", "home/.local/share", "home/Downloads", "home/Pictures/2024",
                        "home/project/.git", "cfg/sub", "outside", "sysxdg/autostart"}) {
    // The folders have to exist for the links to resolve and for the canonical half of the test to
    // have something to work on.
    fs::create_directories(t / d);
  }
  // "Pictures/keys" looks ordinary as given, since its first component below the home is not
  // hidden; only its canonical form, inside ".ssh", is refused.
  fs::create_directory_symlink(home / ".ssh", home / "Pictures/keys");
  fs::create_directory_symlink("/etc", home / "etc-link");
  fs::create_directory_symlink(home, t / "home-link");
  const auto rules = watch_rules_from_env();
  // "project/.git" stays watchable because a hidden folder counts only directly below the home.
  // "cfg" has no hidden part and is refused as the private tree from XDG_CONFIG_HOME.
  const std::vector<std::pair<fs::path, bool>> cases = {
      {"/", true},
      {"/etc", true},
      {"/etc/ssl", true},
      {"/usr/share", true},
      {"/var/log", true},
      {"/proc/self", true},
      {"/sys", true},
      {"/dev/shm", true},
      {"/boot", true},
      {"/root", true},
      {"/run/user", true},
      {home, true},
      {home / ".ssh", true},
      {home / ".config", true},
      {home / ".config/nuvra", true},
      {home / ".local/share", true},
      {home / "Downloads/../.ssh", true},
      {home / "Pictures/keys", true},  // a link to ~/.ssh
      {home / "etc-link", true},
      {t / "home-link/.ssh", true},  // through a link to the home
      {t / "home-link", true},
      {t / "cfg", true},  // XDG_CONFIG_HOME outside the home
      {t / "cfg/sub", true},
      {t / "sysxdg/autostart", true},
      {home / "Downloads", false},
      {home / "Pictures/2024", false},
      {home / "project/.git", false},
      {t / "outside", false},
      {"/tmp", false},
      {"/var/tmp", false},
  };
  for (const auto& [folder, refused] : cases) EXPECT_EQ(is_refused_watch_folder(folder, rules), refused) << folder;
  // The explicit length of 9 (4 + 1 + 4) keeps the NUL and what follows. Built from the bare
  // literal, the string would end at "/tmp", which is allowed.
  EXPECT_TRUE(is_refused_watch_folder(std::string("/tmp\0/etc", 9), rules));

  // A home inside a system folder keeps its ordinary folders.
  WatchRules service;
  // The other rule lists stay empty, so the home alone decides: "Downloads" is exempted before the
  // system trees are looked at, while "/var/lib/other" lies outside the home and falls to "/var".
  service.homes = {"/var/lib/svc"};
  EXPECT_FALSE(is_refused_watch_folder("/var/lib/svc/Downloads", service));
  EXPECT_TRUE(is_refused_watch_folder("/var/lib/svc/.ssh", service));
  EXPECT_TRUE(is_refused_watch_folder("/var/lib/other", service));
  EXPECT_TRUE(is_refused_watch_folder("/var/lib/svc", service));
}

}  // namespace
}  // namespace nuvra::local_files
