// Finding the studio's companion add-ons installed on this machine: the
// After Effects extension bundle and the Blender add-on (classic add-on or
// extension), each copy with its version. The folders looked into depend on
// the platform; the scan itself does not.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/json.h"

namespace nuvra::gateway::addons {

struct DetectedPlugin {
  std::string plugin;                       // "after-effects" or "blender"
  std::string path;                         // the add-on folder (invalid UTF-8 replaced)
  std::optional<std::string> version;       // none when the file names none
  std::optional<std::string> host_version;  // Blender's version folder name
  std::string kind;                         // "user", "machine", "addon", "extension"
};

struct AfterEffectsFolder {
  std::filesystem::path extensions;  // the CEP extensions folder
  std::string kind;                  // "user" or "machine"
};

// Where to look: After Effects extension folders in order, and the folder
// whose sub-folders are Blender's version folders.
struct AddonFolders {
  std::vector<AfterEffectsFolder> after_effects;
  std::optional<std::filesystem::path> blender_versions;
};

inline constexpr const char* kAfterEffectsBundle = "com.nuvra.after-effects-plugin";
inline constexpr const char* kBlenderModule = "nuvra_blender";

// macOS: "Library/Application Support/…" under HOME, and the machine-wide
// CEP folder. No HOME: the machine-wide folder only.
AddonFolders macos_addon_folders(const char* home);
// Linux: Blender keeps its user folders in $XDG_CONFIG_HOME/blender (else
// ~/.config/blender); After Effects does not exist there.
AddonFolders linux_addon_folders(const char* home, const char* xdg_config_home);
// The table of this platform, from the environment.
AddonFolders platform_addon_folders();

// The full paths of the folder's immediate sub-folders (never a symbolic
// link), sorted; empty when the folder cannot be listed.
std::vector<std::filesystem::path> list_subdirectories(const std::filesystem::path& folder);

// Every installed copy: After Effects folders in order, then per Blender
// version folder its classic add-on followed by its extensions. Never fails.
std::vector<DetectedPlugin> detect_plugins(const AddonFolders& folders);

fw::Json detected_plugins_json(const std::vector<DetectedPlugin>& plugins);

}  // namespace nuvra::gateway::addons
