/*
 * Walks the nested layers of a timeline, once to gather the media sources in use and once to
 * replace them with asset references. Both passes run the same depth-first template and differ
 * only in the visitor, so limits and layer order are the same for each. The map given to the
 * rewrite needs an id for every source it meets. The first failure ends a walk, and a failed
 * rewrite leaves the layers already visited changed.
 */
#include "render/timeline_walk.h"

#include <algorithm>

namespace nuvra::render {
namespace {

constexpr const char* kTooDeep = "Timeline nesting exceeds 12 levels.";
constexpr const char* kInvalidLayers = "Invalid timeline layers";
constexpr const char* kTooMany = "Timeline exceeds 1000 layers.";

// A layer that is no object or has no string type is simply not media; the walk counts it and goes
// on.
bool is_media_layer(const fw::Json& layer) {
  if (!layer.is_object()) return false;
  auto it = layer.find("type");
  if (it == layer.end() || !it->is_string()) return false;
  const auto& t = it->get_ref<const std::string&>();
  return t == "video" || t == "image" || t == "sound";
}

// One walk, depth first, each layer before its children. `visit` handles the
// "src" of a media layer and answers a failure sentence or nothing.
template <class J, class Visit>
std::optional<std::string> walk(J& layers, int level, std::size_t& counter, Visit& visit) {
  if (level > kMaxLayerLevel) return kTooDeep;
  if (!layers.is_array()) return kInvalidLayers;
  for (auto& layer : layers) {
    // The counter is shared by reference through the recursion, so it limits the whole tree and
    // not one list. Layer number kMaxLayers passes; the next is refused before it is visited.
    if (++counter > kMaxLayers) return kTooMany;
    if (is_media_layer(layer)) {
      if (auto failed = visit(layer)) return failed;
    }
    if (layer.is_object()) {
      auto it = layer.find("children");
      // Missing children are fine, but children that are present and not an array, null included,
      // fail the nested call.
      if (it != layer.end()) {
        if (auto failed = walk(*it, level + 1, counter, visit)) return failed;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> collect_timeline_media(const fw::Json& layers, int level, std::size_t& counter,
                                                  std::vector<std::string>& sources) {
  auto visit = [&](const fw::Json& layer) -> std::optional<std::string> {
    auto it = layer.find("src");
    if (it == layer.end() || !it->is_string()) return "A timeline layer is missing its library media.";
    const auto& src = it->get_ref<const std::string&>();
    if (src.empty() || src.size() > kMaxSourceBytes) return "A timeline layer is missing its library media.";
    // Keeps the order of first use and drops repeats, which check_render_plan relies on when it
    // compares sizes.
    if (std::find(sources.begin(), sources.end(), src) == sources.end()) sources.push_back(src);
    return std::nullopt;
  };
  return walk(layers, level, counter, visit);
}

std::optional<std::string> rewrite_timeline_media(fw::Json& layers, int level, std::size_t& counter,
                                                  const std::map<std::string, std::string>& source_ids) {
  auto visit = [&](fw::Json& layer) -> std::optional<std::string> {
    auto it = layer.find("src");
    if (it == layer.end() || !it->is_string()) return "Invalid timeline media";
    auto id = source_ids.find(it->template get_ref<const std::string&>());
    if (id == source_ids.end()) return "Library media preparation was incomplete";
    *it = "asset://" + id->second;
    return std::nullopt;
  };
  return walk(layers, level, counter, visit);
}

std::optional<std::string> collect_snapshot_media(fw::Json& snapshot, std::vector<std::string>& sources) {
  if (!snapshot.is_object()) return kInvalidLayers;
  std::size_t counter = 0;
  return collect_timeline_media(snapshot["overlays"], 0, counter, sources);
}

std::optional<std::string> rewrite_snapshot_media(fw::Json& snapshot,
                                                  const std::map<std::string, std::string>& source_ids) {
  if (!snapshot.is_object()) return kInvalidLayers;
  // Starts again from zero, since carrying on from the collecting pass would count each layer
  // twice.
  std::size_t counter = 0;
  return rewrite_timeline_media(snapshot["overlays"], 0, counter, source_ids);
}

}  // namespace nuvra::render
