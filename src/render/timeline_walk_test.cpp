/*
 * Runs the collect and rewrite passes over small JSON snapshots built in memory. Most checks are
 * tables of cases that compare the returned failure sentence word for word, with nullopt standing
 * for success. Collection cases also compare the gathered sources, while the rewrite test collects
 * first and then changes the same snapshot in place. The rewrite failures skip collection, so they
 * reach that pass's own checks.
 */
#include "render/timeline_walk.h"

#include <gtest/gtest.h>

namespace nuvra::render {
namespace {

using fw::Json;

// Takes the snapshot by value because the pass needs a non-const reference and may add "overlays"
// to it. The sources are handed out on failure too.
std::optional<std::string> collect(Json snapshot, std::vector<std::string>* out = nullptr) {
  std::vector<std::string> sources;
  auto r = collect_snapshot_media(snapshot, sources);
  if (out) *out = sources;
  return r;
}

// A chain of `depth` nested lists below "overlays"; the innermost layer holds `leaf`.
Json nested(int depth, Json leaf) {
  Json layer = std::move(leaf);
  // Each round wraps the layer built so far in a new group, so the leaf moves one list deeper.
  // With a depth of 12 it lies under "overlays" and twelve "children" lists.
  for (int i = 0; i < depth; ++i) layer = Json{{"type", "group"}, {"children", Json::array({layer})}};
  return Json{{"overlays", Json::array({layer})}};
}

TEST(CollectTimelineMedia, Outcomes) {
  // Exactly at the size limit, so this string must pass and the same string with one more byte
  // must fail.
  const std::string big(kMaxSourceBytes, 'a');
  struct Case {
    const char* name;
    Json snapshot;
    std::optional<std::string> error;
    std::vector<std::string> sources;
  };
  // The "Video" case has a number as its src, which a media layer would be refused for, so its
  // success shows that types are matched by exact case. At level 12 a "children" list fails even
  // when it is empty.
  const std::vector<Case> cases = {
      {"empty overlays", Json{{"overlays", Json::array()}}, std::nullopt, {}},
      {"no overlays", Json::object(), "Invalid timeline layers", {}},
      {"overlays null", Json{{"overlays", nullptr}}, "Invalid timeline layers", {}},
      {"overlays object", Json{{"overlays", Json::object()}}, "Invalid timeline layers", {}},
      {"text layer without src", Json{{"overlays", {{{"type", "text"}}}}}, std::nullopt, {}},
      {"video without src",
       Json{{"overlays", {{{"type", "video"}}}}},
       "A timeline layer is missing its library media.",
       {}},
      {"empty src",
       Json{{"overlays", {{{"type", "image"}, {"src", ""}}}}},
       "A timeline layer is missing its library media.",
       {}},
      {"number src",
       Json{{"overlays", {{{"type", "sound"}, {"src", 5}}}}},
       "A timeline layer is missing its library media.",
       {}},
      {"8192-byte src", Json{{"overlays", {{{"type", "video"}, {"src", big}}}}}, std::nullopt, {big}},
      {"8193-byte src",
       Json{{"overlays", {{{"type", "video"}, {"src", big + "a"}}}}},
       "A timeline layer is missing its library media.",
       {}},
      {"capital type is plain", Json{{"overlays", {{{"type", "Video"}, {"src", 1}}}}}, std::nullopt, {}},
      {"non-object elements", Json{{"overlays", {1, "x", nullptr}}}, std::nullopt, {}},
      {"duplicates once, first-seen order",
       Json{{"overlays",
             {{{"type", "video"}, {"src", "b"}},
              {{"type", "group"}, {"children", {{{"type", "image"}, {"src", "a"}}}}},
              {{"type", "sound"}, {"src", "b"}}}}},
       std::nullopt,
       {"b", "a"}},
      {"parent before children",
       Json{{"overlays", {{{"type", "video"}, {"src", "p"}, {"children", {{{"type", "image"}, {"src", "c"}}}}}}}},
       std::nullopt,
       {"p", "c"}},
      {"children null",
       Json{{"overlays", {{{"type", "group"}, {"children", nullptr}}}}},
       "Invalid timeline layers",
       {}},
      {"level 12 accepted", nested(12, Json{{"type", "video"}, {"src", "deep"}}), std::nullopt, {"deep"}},
      {"children at level 12",
       nested(12, Json{{"type", "group"}, {"children", Json::array()}}),
       "Timeline nesting exceeds 12 levels.",
       {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    EXPECT_EQ(collect(c.snapshot, &got), c.error) << c.name;
    // What a failed pass leaves in the list is not part of the contract tested here.
    if (!c.error) {
      EXPECT_EQ(got, c.sources) << c.name;
    }
  }
}

// The two lists hold 500 layers and 500 or 501, so neither reaches the limit alone. Only a count
// carried from one level to the next gives 1000, which passes, and 1001, which fails.
TEST(CollectTimelineMedia, LayerCountSpansLevels) {
  // 1000 layers in all: 499 top-level plain layers, one group holding 500 more.
  auto make = [](std::size_t inner) {
    Json top = Json::array();
    // Odd positions hold bare numbers. They must count as layers too: without these 249 the larger
    // snapshot would stay below the limit and the second check would fail.
    for (int i = 0; i < 499; ++i) top.push_back(i % 2 ? Json(i) : Json{{"type", "text"}});
    Json children = Json::array();
    for (std::size_t i = 0; i < inner; ++i) children.push_back(Json{{"type", "text"}});
    top.push_back(Json{{"type", "group"}, {"children", children}});
    return Json{{"overlays", top}};
  };
  EXPECT_EQ(collect(make(500)), std::nullopt);
  EXPECT_EQ(collect(make(501)), "Timeline exceeds 1000 layers.");
}

TEST(RewriteTimelineMedia, RewritesEveryMediaLayer) {
  Json snapshot = {{"fps", 30},
                   {"overlays",
                    {{{"type", "video"}, {"src", "lib:a"}, {"from", 0}},
                     {{"type", "group"}, {"children", {{{"type", "image"}, {"src", "lib:b"}}}}},
                     {{"type", "sound"}, {"src", "lib:a"}},
                     {{"type", "Video"}, {"src", "lib:z"}}}}};
  std::vector<std::string> sources;
  // ASSERT rather than EXPECT, since the steps below build on this result.
  ASSERT_EQ(collect_snapshot_media(snapshot, sources), std::nullopt);
  ASSERT_EQ(sources, (std::vector<std::string>{"lib:a", "lib:b"}));
  // The map has no "lib:z", so success also shows that the "Video" layer is never looked up.
  // "lib:a" was collected once, yet both layers that use it must change.
  ASSERT_EQ(rewrite_snapshot_media(snapshot, {{"lib:a", "A1"}, {"lib:b", "B_2"}}), std::nullopt);
  const auto& o = snapshot["overlays"];
  EXPECT_EQ(o[0]["src"], "asset://A1");
  EXPECT_EQ(o[0]["from"], 0);
  EXPECT_EQ(o[1]["children"][0]["src"], "asset://B_2");
  EXPECT_EQ(o[2]["src"], "asset://A1");
  EXPECT_EQ(o[3]["src"], "lib:z");
}

// A src that is not a string gets a different sentence here than in the collect pass.
TEST(RewriteTimelineMedia, Failures) {
  struct Case {
    const char* name;
    Json snapshot;
    std::map<std::string, std::string> ids;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"source missing from map",
       Json{{"overlays", {{{"type", "video"}, {"src", "x"}}}}},
       {{"y", "Y"}},
       "Library media preparation was incomplete"},
      {"empty map",
       Json{{"overlays", {{{"type", "video"}, {"src", "x"}}}}},
       {},
       "Library media preparation was incomplete"},
      {"src not a string",
       Json{{"overlays", {{{"type", "image"}, {"src", 3}}}}},
       {{"x", "X"}},
       "Invalid timeline media"},
      {"no overlays", Json::object(), {}, "Invalid timeline layers"},
  };
  // Copies each case because the rewrite changes its snapshot and the table is const.
  for (auto c : cases) {
    EXPECT_EQ(rewrite_snapshot_media(c.snapshot, c.ids), c.error) << c.name;
  }
}

}  // namespace
}  // namespace nuvra::render
