// The media layers of a timeline snapshot: "video", "image" and "sound"
// layers under "overlays", nested through "children". One pass collects
// their sources before the render plan is asked for; the other points them
// at the downloaded copies as "asset://<id>".
#pragma once

#ifndef NUVRA_BUILDING_RENDER
#error "render/timeline_walk.h is private to nuvra_render"
#endif

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/json.h"

namespace nuvra::render {

inline constexpr int kMaxLayerLevel = 12;
inline constexpr std::size_t kMaxLayers = 1000;
inline constexpr std::size_t kMaxSourceBytes = 8192;

// Both return the failure sentence, or nothing. `counter` is shared by every
// level of one pass.
std::optional<std::string> collect_timeline_media(const fw::Json& layers, int level, std::size_t& counter,
                                                  std::vector<std::string>& sources);
std::optional<std::string> rewrite_timeline_media(fw::Json& layers, int level, std::size_t& counter,
                                                  const std::map<std::string, std::string>& source_ids);

// The snapshot's "overlays", created as null when missing (which then fails
// as invalid layers). The snapshot must be an object.
std::optional<std::string> collect_snapshot_media(fw::Json& snapshot, std::vector<std::string>& sources);
std::optional<std::string> rewrite_snapshot_media(fw::Json& snapshot,
                                                  const std::map<std::string, std::string>& source_ids);

}  // namespace nuvra::render
