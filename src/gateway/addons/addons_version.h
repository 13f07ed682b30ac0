// Reading an add-on's version from the file it ships: the After Effects
// extension manifest, a Blender add-on's bl_info, a Blender extension
// manifest. Each rule gives nullopt when it finds no version.
#pragma once

#ifndef NUVRA_BUILDING_GATEWAY_ADDONS
#error "gateway/addons/addons_version.h is private to nuvra_gateway_addons"
#endif

#include <optional>
#include <string>
#include <string_view>

namespace nuvra::gateway::addons {

// ExtensionBundleVersion="…" (the first one), trimmed; empty gives none.
std::optional<std::string> extension_bundle_version(std::string_view manifest_xml);

// The tuple after the first "version" key (double quotes first, then
// single): its pieces, trimmed and non-empty, all digits, joined with ".".
std::optional<std::string> bl_info_version(std::string_view init_py);

// The first line `version = "…"` (not schema_version, not version_name) with
// a value that is not empty once its quotes are removed.
std::optional<std::string> extension_manifest_version(std::string_view manifest_toml);

}  // namespace nuvra::gateway::addons
