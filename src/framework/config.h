// The compiled-in configuration (generated from config/ at build time):
// identity, windows, both security policies, plugin settings, permissions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/window.h"

namespace nuvra::fw {

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct Csp {
  std::vector<CspDirective> directives;  // insertion order of the generator
  const CspDirective* find(std::string_view name) const;
  // "name src src; name src ..." with `extra_scripts` appended to script-src
  // and `extra_styles` to style-src.
  std::string serialize(const std::vector<std::string>& extra_scripts = {},
                        const std::vector<std::string>& extra_styles = {}) const;
};

struct PermissionManifest {
  std::string group;                           // "core:window", "updater", ...
  std::vector<std::string> commands;           // each gives allow-/deny- permissions
  std::vector<std::string> extra_permissions;  // e.g. opener's "allow-default-urls"
  bool has_default = false;
  std::vector<std::string> default_set;  // permission ids ("allow-x", "core:path:default")
};

struct Grant {
  std::string key;                   // "plugin:" + group + "|" + command
  std::vector<std::string> windows;  // label patterns
  bool local_only = true;
};

struct HostRoles {
  std::string api_origin;
  std::string web_origin;
  std::string auth_db_origin;
  std::string extra_db_origin;
  std::string media_storage_origin;
  std::string object_storage_pattern;  // "*.domain"
  std::string stock_cdn_host;
  std::string user_content_image_domain;
  std::string stock_photo_host;
  std::string stock_video_host;
};

struct ViewerWindow {
  std::string label_prefix;
  double width = 640, height = 480, min_width = 280, min_height = 210;
  std::string title;
  bool always_on_top = true;
};

struct Config {
  // identity
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string package_version;
  std::string authors;
  std::string description;
  std::string user_agent;

  platform::WindowConfig main_window;
  ViewerWindow viewer_window;
  std::string dev_url;
  std::string frontend_dist;
  bool development = false;

  Csp csp_production;
  Csp csp_development;

  std::vector<std::string> deep_link_schemes;
  std::vector<std::string> updater_endpoints;
  std::string updater_pubkey;

  HostRoles hosts;
  std::vector<std::string> builtin_media_host_patterns;

  std::string window_state_file;
  std::uint32_t window_state_flags = 0;

  std::vector<PermissionManifest> manifests;
  std::vector<Grant> grants;  // sorted by key

  std::vector<std::uint8_t> icon_rgba;  // 32 x 32 RGBA
  int icon_width = 0, icon_height = 0;

  const Csp& active_csp() const { return development ? csp_development : csp_production; }
};

}  // namespace nuvra::fw
