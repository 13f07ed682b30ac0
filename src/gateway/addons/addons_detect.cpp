#include "gateway/addons/addons_detect.h"

#include <algorithm>
#include <cstdlib>

#include "gateway/addons/addons_version.h"
#include "runtime/fd.h"
#include "runtime/text.h"

namespace nuvra::gateway::addons {

namespace fs = std::filesystem;

namespace {

// Manifests and add-on modules are small; a file beyond this is not one.
constexpr std::uint64_t kMaxAddonFile = 16 << 20;

// The whole file as UTF-8 text; none when it cannot be read, is not a regular
// file (a FIFO would block the main thread), is too large or is not UTF-8.
// Add-ons are often linked into place while they are developed: links are
// followed.
std::optional<std::string> read_utf8_file(const fs::path& p) {
  auto text = rt::read_checked(p, {kMaxAddonFile, rt::Links::follow});
  if (!text || !rt::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::string path_text(const fs::path& p) { return rt::utf8_lossy(p.native()); }

std::optional<fs::path> env_path(const char* value) {
  if (!value || !*value) return std::nullopt;
  return fs::path(value);
}

}  // namespace

AddonFolders macos_addon_folders(const char* home) {
  AddonFolders f;
  auto h = env_path(home);
  if (h) f.after_effects.push_back({*h / "Library/Application Support/Adobe/CEP/extensions", "user"});
  f.after_effects.push_back({"/Library/Application Support/Adobe/CEP/extensions", "machine"});
  if (h) f.blender_versions = *h / "Library/Application Support/Blender";
  return f;
}

AddonFolders linux_addon_folders(const char* home, const char* xdg_config_home) {
  AddonFolders f;
  if (auto x = env_path(xdg_config_home); x && x->is_absolute()) {
    f.blender_versions = *x / "blender";
  } else if (auto h = env_path(home)) {
    f.blender_versions = *h / ".config/blender";
  }
  return f;
}

AddonFolders platform_addon_folders() {
#ifdef __APPLE__
  return macos_addon_folders(std::getenv("HOME"));
#else
  return linux_addon_folders(std::getenv("HOME"), std::getenv("XDG_CONFIG_HOME"));
#endif
}

std::vector<fs::path> list_subdirectories(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // The listing's own type when it gives one, else a status query that
    // does not follow links: a link to a folder is not a folder here.
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (!sec && fs::is_directory(st)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<DetectedPlugin> detect_plugins(const AddonFolders& folders) {
  std::vector<DetectedPlugin> found;
  for (const auto& ae : folders.after_effects) {
    fs::path addon = ae.extensions / kAfterEffectsBundle;
    if (auto xml = read_utf8_file(addon / "CSXS" / "manifest.xml")) {
      found.push_back({"after-effects", path_text(addon), extension_bundle_version(*xml), std::nullopt, ae.kind});
    }
  }
  if (!folders.blender_versions) return found;
  for (const auto& v : list_subdirectories(*folders.blender_versions)) {
    std::string host_version = path_text(v.filename());
    fs::path classic = v / "scripts" / "addons" / kBlenderModule;
    if (auto py = read_utf8_file(classic / "__init__.py")) {
      found.push_back({"blender", path_text(classic), bl_info_version(*py), host_version, "addon"});
    }
    for (const auto& repo : list_subdirectories(v / "extensions")) {
      fs::path ext = repo / kBlenderModule;
      if (auto toml = read_utf8_file(ext / "blender_manifest.toml")) {
        found.push_back({"blender", path_text(ext), extension_manifest_version(*toml), host_version, "extension"});
      }
    }
  }
  return found;
}

fw::Json detected_plugins_json(const std::vector<DetectedPlugin>& plugins) {
  fw::Json out = fw::Json::array();
  for (const auto& p : plugins) {
    out.push_back({{"plugin", p.plugin},
                   {"path", p.path},
                   {"version", fw::or_null(p.version)},
                   {"hostVersion", fw::or_null(p.host_version)},
                   {"kind", p.kind}});
  }
  return out;
}

}  // namespace nuvra::gateway::addons
