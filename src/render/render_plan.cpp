/*
 * Turns the body of a library download authorization into a list of assets, then checks that list
 * against the sources an export asked for. Parsing settles only the shape: it takes two JSON
 * layouts and copies four strings per entry without judging them. The check then tests what the
 * strings say, so a parsed plan has to pass check_render_plan before its ids, URLs or extensions
 * are relied on.
 */
#include "render/render_plan.h"

#include <algorithm>
#include <map>
#include <set>

#include "framework/json.h"
#include "runtime/json_reader.h"

namespace nuvra::render {

namespace {

constexpr const char* kInvalidPlan = "Invalid library download authorization";

// Matched case-sensitively and without a dot, so "PNG" and ".png" are both refused.
const std::set<std::string> kExtensions = {"png", "jpg",  "jpeg", "webp", "avif", "gif", "mp4",
                                           "mov", "webm", "wav",  "mp3",  "m4a",  "ogg", "flac"};

bool valid_asset_id(const std::string& id) {
  if (id.empty() || id.size() > 100) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

Expected<url::Url, std::string> validate_library_download_url(std::string_view text) {
  auto u = url::parse(text);
  if (!u || u->scheme != "https" || !u->username.empty() || !u->password.empty() || u->fragment) {
    return make_unexpected(std::string(kInvalidPlan));
  }
  return std::move(*u);
}

Expected<std::vector<PlanAsset>, std::string> parse_render_plan(std::string_view body) {
  // A name given twice in any object makes the plan unreadable.
  rt::JsonReadOptions o;
  o.refuse_duplicates = true;
  auto read = rt::read_json(body, o);
  if (!read) return make_unexpected(std::string(kInvalidPlan));
  // A reference into `read`, as is `list` below, so `read` must stay alive until the entries are
  // copied out.
  const fw::Json& plan = *read;

  const fw::Json* list = nullptr;
  if (plan.is_object()) {
    auto it = plan.find("assets");
    if (it == plan.end()) return make_unexpected(std::string(kInvalidPlan));
    list = &*it;
  } else if (plan.is_array() && plan.size() == 1) {
    list = &plan[0];
  }
  if (!list || !list->is_array()) return make_unexpected(std::string(kInvalidPlan));

  std::vector<PlanAsset> out;
  for (const auto& e : *list) {
    PlanAsset a;
    // Both layouts depend on this order, by name for objects and by position for arrays, so the
    // two tables must change together.
    std::string* fields[] = {&a.id, &a.source, &a.url, &a.extension};
    static const char* names[] = {"id", "source", "url", "extension"};
    if (e.is_object()) {
      for (int i = 0; i < 4; ++i) {
        auto it = e.find(names[i]);
        if (it == e.end() || !it->is_string()) return make_unexpected(std::string(kInvalidPlan));
        *fields[i] = it->get<std::string>();
      }
    } else if (e.is_array() && e.size() == 4) {
      for (int i = 0; i < 4; ++i) {
        if (!e[i].is_string()) return make_unexpected(std::string(kInvalidPlan));
        *fields[i] = e[i].get<std::string>();
      }
    } else {
      return make_unexpected(std::string(kInvalidPlan));
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::optional<std::string> check_render_plan(const std::vector<PlanAsset>& plan,
                                             const std::vector<std::string>& sources) {
  // Equal sizes, known sources and no repeats together give one entry per source. This needs
  // `sources` free of duplicates: {s, s} could never be matched, since the second s fails the
  // insert below.
  if (plan.size() != sources.size()) return "Library download authorization was incomplete.";
  std::set<std::string> seen_sources;
  std::map<std::string, const PlanAsset*> by_id;
  for (const auto& a : plan) {
    if (std::find(sources.begin(), sources.end(), a.source) == sources.end()) return kInvalidPlan;
    if (!seen_sources.insert(a.source).second) return kInvalidPlan;
    if (!valid_asset_id(a.id)) return kInvalidPlan;
    if (!kExtensions.count(a.extension)) return kInvalidPlan;
    if (!validate_library_download_url(a.url)) return kInvalidPlan;
    // Two sources may share an id if URL and extension agree; emplace keeps the first entry for
    // comparison.
    auto [it, fresh] = by_id.emplace(a.id, &a);
    if (!fresh && (it->second->url != a.url || it->second->extension != a.extension)) return kInvalidPlan;
  }
  return std::nullopt;
}

}  // namespace nuvra::render
