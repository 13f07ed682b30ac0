// The two text fetches of the integrations section, each through the guarded
// download under a policy of its own: the add-on release list
// "/downloads/plugins.json" of an origin the page names, and skill sources
// from the code-hosting service's API and raw-file hosts only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/command_error.h"
#include "gateway/download/url_policy.h"
#include "runtime/expected.h"
#include "runtime/task.h"

namespace nuvra::gateway::addons {

inline constexpr std::uint64_t kReleaseListLimit = 65536;
inline constexpr std::uint64_t kSkillSourceLimit = 524288;
inline constexpr const char* kReleaseListPath = "/downloads/plugins.json";

// Exact hosts, no wildcards: the API host, then the raw-file host.
inline constexpr std::array<const char*, 2> kSkillSourceHosts = {"api.github.com", "raw.githubusercontent.com"};

// The ASCII origin of the trimmed text (its path, query and fragment
// dropped), or invalid_url "not a valid URL".
Expected<std::string, fw::CommandError> release_list_origin(std::string_view origin);

// The release list as text (at most 64 KiB, text or JSON).
rt::Task<Expected<std::string, fw::CommandError>> fetch_plugin_releases(std::string origin);

// No origins; the two skill hosts as patterns.
download::UrlPolicy skill_source_policy();

// The skill as text (at most 512 KiB, text or JSON) under `policy`.
rt::Task<Expected<std::string, fw::CommandError>> fetch_skill_source(
    std::string url, download::UrlPolicy policy = skill_source_policy());

}  // namespace nuvra::gateway::addons
