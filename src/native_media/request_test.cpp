#include "native_media/request.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "native_media/entries.h"
#include "native_media/eviction.h"
#include "native_media/service.h"
#include "support/temp_dir.h"

namespace nuvra::native_media {
namespace {

namespace fs = std::filesystem;

// A first request for an item prepared in an earlier run, with clearing or
// maintenance running between its reading of the item's files and the insert
// of its entry: the files stay and the entry says ready, or the files are
// gone and it does not.
struct FirstRequestAgainstEviction : ::testing::Test {
  test::TempDir dir;
  fs::path root = dir / "editor-media";
  std::shared_ptr<MediaService> svc =
      std::make_shared<MediaService>(std::weak_ptr<fw::App>{}, root, dir / "native-media.json", Settings{});
  url::Url url = *url::parse("https://media.example.test/clip.mp4");
  std::string key = media_cache_key(url);

  void SetUp() override {
    for (const char* f : {"proxy", "analysis", "image", "work"}) fs::create_directories(root / f);
    AnalysisMeta meta;
    meta.duration = 2;
    meta.width = 320;
    meta.height = 240;
    meta.hasVideo = meta.hasAudio = true;
    meta.sprite = SpriteMeta{0.25, 8, 8, 1, 96, 128, "thumbs/" + key + ".jpg"};
    meta.peaks = PeaksMeta{10, 8000, 200};
    test::write_file(analysis_json_path(root, key), serialize_analysis_meta(meta).dump());
    for (const auto& p : {proxy_path(root, key), sprite_path(root, key), peaks_path(root, key)})
      test::write_file(p, "x");
  }
  std::vector<fs::path> files() const {
    return {analysis_json_path(root, key), proxy_path(root, key), sprite_path(root, key), peaks_path(root, key)};
  }
};

TEST_F(FirstRequestAgainstEviction, ClearingDuringTheRebuildKeepsTheFiles) {
  EvictionResult cleared;
  svc->after_rebuild = [&](const std::string&) { cleared = clear_cache(*svc); };
  const MediaEntry e = request_media(svc, url, "https://media.example.test/clip.mp4?sig=1", false);
  EXPECT_TRUE(e.analysis.is(MediaWorkState::Kind::Ready));
  EXPECT_TRUE(e.proxy.is(MediaWorkState::Kind::Ready));
  EXPECT_EQ(cleared.evicted_keys, 0u);
  EXPECT_EQ(cleared.remaining_bytes, total_bytes(scan_cache_usage(root)));
  for (const auto& f : files()) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_TRUE(svc->rebuilding.empty());

  // Once the entry stands, clearing keeps the item as one in use.
  svc->after_rebuild = nullptr;
  EXPECT_EQ(clear_cache(*svc).evicted_keys, 0u);
  for (const auto& f : files()) EXPECT_TRUE(fs::exists(f)) << f;
}

TEST_F(FirstRequestAgainstEviction, MaintenanceDuringTheRebuildKeepsTheFiles) {
  (*svc->settings.lock())->maxCacheBytes = 0;  // below the floor only here: every item is over
  svc->after_rebuild = [&](const std::string&) { run_cache_maintenance(*svc); };
  const MediaEntry e = request_media(svc, url, "https://media.example.test/clip.mp4", false);
  EXPECT_TRUE(e.analysis.is(MediaWorkState::Kind::Ready));
  for (const auto& f : files()) EXPECT_TRUE(fs::exists(f)) << f;
}

}  // namespace
}  // namespace nuvra::native_media
