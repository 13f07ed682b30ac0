// The studio's render plan: the answer that maps an export's library sources
// to short asset ids and signed download URLs, read and checked before any
// download.
#pragma once

#ifndef NUVRA_BUILDING_RENDER
#error "render/render_plan.h is private to nuvra_render"
#endif

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url/url.h"
#include "runtime/expected.h"

namespace nuvra::render {

// The render plan's download URL test: https, no user name or password, no
// fragment. Error: "Invalid library download authorization".
Expected<url::Url, std::string> validate_library_download_url(std::string_view text);

struct PlanAsset {
  std::string id, source, url, extension;
};
// The plan body as read: {"assets":[…]} or [[…]], each entry an object of four
// strings or an array of them; a duplicated member makes it unreadable.
Expected<std::vector<PlanAsset>, std::string> parse_render_plan(std::string_view body);

// The checks of a plan against the requested sources, in the service's
// order; the failure sentence or nothing.
std::optional<std::string> check_render_plan(const std::vector<PlanAsset>& plan,
                                             const std::vector<std::string>& sources);

}  // namespace nuvra::render
