/*
 * Checks the JSON text of entries, the reader's rules for analysis records, loading from the cache
 * folder, and the storing and throttling of updates. The tests that need a service share
 * ServiceFixture, which builds one over a temporary folder with no app attached and collects each
 * announced entry as JSON. A test then compares the entry in the table with the number and content
 * of those updates. Time is simulated by moving the progress context's last report or the files'
 * timestamps, so no test has to sleep.
 */
#include "native_media/entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <thread>

#include "native_media/service.h"
#include "support/swapped_file.h"
#include "support/temp_dir.h"

namespace nuvra::native_media {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Cache file names begin with a 64-character key, so the test key has that length.
const std::string K(64, 'c');

AnalysisMeta sample_meta() {
  AnalysisMeta m;
  m.duration = 2;
  m.width = 320;
  m.height = 240;
  m.hasVideo = true;
  m.hasAudio = true;
  // 0.5 s between thumbnails over 2 s gives the 4 tiles, laid out as 4 columns by 1 row. The 200
  // peak pairs fit as well: 2000 ms in windows of 10 ms.
  m.sprite = SpriteMeta{0.5, 4, 4, 1, 96, 128, "thumbs/" + K + ".jpg"};
  m.peaks = PeaksMeta{10, 8000, 200};
  return m;
}

TEST(MediaEntryJson, MembersInTheirFixedOrder) {
  MediaEntry e;
  e.key = "K";
  e.source = "S";
  e.proxy = MediaWorkState::queued();
  e.analysis = MediaWorkState::running(0.25);
  // Set so that the exact comparison below fails if an internal field ever reaches the page.
  e.url = "internal";
  // Compared as text and not as parsed JSON, because only the text shows the order of the members.
  EXPECT_EQ(serialize_media_entry(e).dump(),
            R"({"key":"K","source":"S","proxy":{"state":"queued"},"analysis":{"state":"running","progress":0.25},)"
            R"("proxyPath":null,"meta":null,"encoder":null})");
  struct Case {
    MediaWorkState s;
    const char* json;
  };
  const Case states[] = {
      {MediaWorkState::idle(), R"({"state":"idle"})"},
      {MediaWorkState::ready(), R"({"state":"ready"})"},
      {MediaWorkState::skipped(), R"({"state":"skipped"})"},
      {MediaWorkState::running(1), R"({"state":"running","progress":1.0})"},
      {MediaWorkState::failed("boom"), R"({"state":"failed","error":"boom"})"},
  };
  // running(1) is expected as 1.0: progress is a double and keeps its decimal point even for whole
  // values.
  for (const auto& c : states) EXPECT_EQ(serialize_work_state(c.s).dump(), c.json);
  EXPECT_EQ(serialize_analysis_meta(sample_meta()).dump(),
            R"({"version":1,"duration":2.0,"width":320,"height":240,"hasVideo":true,"hasAudio":true,)"
            R"("sprite":{"interval":0.5,"count":4,"columns":4,"rows":1,"tileHeight":96,"tileWidth":128,)"
            R"("path":"thumbs/)" +
                K + R"(.jpg"},"peaks":{"windowMs":10,"sampleRate":8000,"count":200}})");
}

TEST(AnalysisMetaReader, Rules) {
  const std::string good = serialize_analysis_meta(sample_meta()).dump();
  // The round trip ties writer and reader together: a field added to one and not to the other
  // shows up here.
  EXPECT_EQ(parse_analysis_meta(good), sample_meta());
  EXPECT_EQ(parse_analysis_meta(good + " \n"), sample_meta());
  // The members are in another order than the writer's, and sprite and peaks are missing; neither
  // may matter to the reader.
  const std::string bare = R"({"hasAudio":false,"hasVideo":false,"height":0,"width":0,"duration":1,"version":1})";
  auto m = parse_analysis_meta(bare);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->sprite);
  EXPECT_FALSE(m->peaks);
  EXPECT_EQ(m->duration, 1.0);
  // A null sprite and an unknown member "x" are both accepted.
  EXPECT_TRUE(parse_analysis_meta(
      R"({"version":1,"duration":1,"width":0,"height":0,"hasVideo":false,"hasAudio":false,"sprite":null,"x":{}})"));
  // Each text breaks one rule: another version, a missing version, a string for a number, a
  // negative width, a width one above the 32-bit maximum, a number for a boolean, incomplete
  // peaks, a sprite that is no object, a repeated member, text after the object, and a top level
  // that is no object.
  for (const char* bad : {
           R"({"version":2,"duration":1,"width":0,"height":0,"hasVideo":false,"hasAudio":false})",
           R"({"duration":1,"width":0,"height":0,"hasVideo":false,"hasAudio":false})",
           R"({"version":1,"duration":"1","width":0,"height":0,"hasVideo":false,"hasAudio":false})",
           R"({"version":1,"duration":1,"width":-1,"height":0,"hasVideo":false,"hasAudio":false})",
           R"({"version":1,"duration":1,"width":4294967296,"height":0,"hasVideo":false,"hasAudio":false})",
           R"({"version":1,"duration":1,"width":0,"height":0,"hasVideo":0,"hasAudio":false})",
           R"({"version":1,"duration":1,"width":0,"height":0,"hasVideo":false,"hasAudio":false,"peaks":{"count":1}})",
           R"({"version":1,"duration":1,"width":0,"height":0,"hasVideo":false,"hasAudio":false,"sprite":5})",
           R"({"version":1,"version":1,"duration":1,"width":0,"height":0,"hasVideo":false,"hasAudio":false})",
           R"({"version":1,"duration":1,"width":0,"height":0,"hasVideo":false,"hasAudio":false} x)",
           "[]",
       }) {
    EXPECT_FALSE(parse_analysis_meta(bad)) << bad;
  }
}

struct ServiceFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<MediaService> svc;
  std::mutex mu;
  std::vector<fw::Json> updates;

  void SetUp() override {
    // The app pointer is empty, so on_update is the only way an update can be observed.
    svc = std::make_shared<MediaService>(std::weak_ptr<fw::App>{}, dir / "editor-media", dir / "native-media.json",
                                         Settings{});
    // write_file in the tests below puts records and proxies straight into these folders.
    for (const char* d : {"proxy", "analysis", "image", "work"}) fs::create_directories(svc->root / d);
    svc->on_update = [this](const MediaEntry& e) {
      std::lock_guard lk(mu);
      updates.push_back(serialize_media_entry(e));
    };
  }
  // The lock lasts until the end of the statement. Its result is dereferenced unchecked here and
  // in entry(), so neither helper may be used after the table has been poisoned. An entry whose
  // key is already present is not replaced.
  void insert(MediaEntry e) { (*svc->entries.lock())->emplace(e.key, std::move(e)); }
  std::size_t update_count() {
    std::lock_guard lk(mu);
    return updates.size();
  }
  // Returns a copy, so the caller can look at it after the lock is released; an absent key throws.
  MediaEntry entry(const std::string& key) { return (*svc->entries.lock())->at(key); }
};

using LoadCachedAnalysis = ServiceFixture;

TEST_F(LoadCachedAnalysis, FromWhatIsOnDisk) {
  const auto& root = svc->root;
  auto meta_no_video = sample_meta();
  meta_no_video.hasVideo = false;
  meta_no_video.sprite.reset();
  // Otherwise a complete record, so only the version can be the reason it is refused.
  auto v2 = serialize_analysis_meta(sample_meta());
  v2["version"] = 2;
  struct Case {
    const char* name;
    std::optional<std::string> record;
    std::optional<std::string> proxy;  // file content
    MediaWorkState analysis, proxy_state;
    bool has_meta, has_proxy_path;
  };
  // The cases pair each kind of record with a present, absent or empty proxy. Two matter most: a
  // proxy beats "no video", and an unreadable record does not hide a good proxy.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, MediaWorkState::idle(), MediaWorkState::idle(), false, false},
      {"record and proxy", serialize_analysis_meta(sample_meta()).dump(), "mp4", MediaWorkState::ready(),
       MediaWorkState::ready(), true, true},
      {"record, no proxy", serialize_analysis_meta(sample_meta()).dump(), std::nullopt, MediaWorkState::ready(),
       MediaWorkState::idle(), true, false},
      {"no video, no proxy", serialize_analysis_meta(meta_no_video).dump(), std::nullopt, MediaWorkState::ready(),
       MediaWorkState::skipped(), true, false},
      {"no video with a proxy", serialize_analysis_meta(meta_no_video).dump(), "mp4", MediaWorkState::ready(),
       MediaWorkState::ready(), true, true},
      {"version 2", v2.dump(), std::nullopt, MediaWorkState::idle(), MediaWorkState::idle(), false, false},
      {"empty proxy counts as absent", std::nullopt, "", MediaWorkState::idle(), MediaWorkState::idle(), false, false},
      {"unreadable record", "{", "mp4", MediaWorkState::idle(), MediaWorkState::ready(), false, true},
  };
  for (const auto& c : cases) {
    // Both files are removed first, so that no case sees what the previous one wrote; removing a
    // missing file is no error.
    fs::remove(analysis_json_path(root, K));
    fs::remove(proxy_path(root, K));
    if (c.record) test::write_file(analysis_json_path(root, K), *c.record);
    if (c.proxy) test::write_file(proxy_path(root, K), *c.proxy);
    auto e = load_cached_analysis(*svc, K, "https://a.example/x");
    EXPECT_EQ(e.key, K) << c.name;
    EXPECT_EQ(e.source, "https://a.example/x") << c.name;
    EXPECT_EQ(e.analysis, c.analysis) << c.name;
    EXPECT_EQ(e.proxy, c.proxy_state) << c.name;
    EXPECT_EQ(e.meta.has_value(), c.has_meta) << c.name;
    // The entry holds the path relative to the cache root, with forward slashes, not the full path
    // on disk.
    EXPECT_EQ(e.proxyPath, c.has_proxy_path ? std::optional<std::string>("proxy/" + K + ".mp4") : std::nullopt)
        << c.name;
    // The cache files do not tell which encoder made a proxy, so a loaded entry has none.
    EXPECT_EQ(e.encoder, std::nullopt) << c.name;
  }
}

// Only regular files below the cache root describe an item: a record or a
// proxy swapped for a link out of the cache, a FIFO, a link to /dev/zero or
// a folder counts as absent, is found at once, and what a link leads to is
// left untouched.
TEST_F(LoadCachedAnalysis, SwappedFilesCountAsAbsent) {
  const auto& root = svc->root;
  const fs::path outside = dir / "outside";
  // The target is a valid, non-empty record, so following a link to it would yield meta and a
  // ready proxy, and the checks below would fail.
  test::write_file(outside, serialize_analysis_meta(sample_meta()).dump());
  // An old timestamp makes a touch through a link visible: the modification time would jump from
  // 1000 to the present.
  struct utimbuf old {
    1000, 1000
  };
  ::utime(outside.c_str(), &old);
  for (auto how : test::kSwaps) {
    SCOPED_TRACE(test::swap_name(how));
    test::swap_file(analysis_json_path(root, K), how, outside);
    test::swap_file(proxy_path(root, K), how, outside);
    // Opening a FIFO for reading can block until a writer appears, so the load runs inside a
    // helper that checks it does not wait.
    const MediaEntry e =
        test::without_waiting([&] { return load_cached_analysis(*svc, K, "s"); }, analysis_json_path(root, K));
    EXPECT_FALSE(e.meta);
    EXPECT_EQ(e.proxy, MediaWorkState::idle());
    EXPECT_FALSE(e.proxyPath);
    struct stat st {};
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000);
  }
}

TEST_F(LoadCachedAnalysis, TouchesTheItemsFilesOnly) {
  const auto& root = svc->root;
  test::write_file(proxy_path(root, K), "p");
  test::write_file(sprite_path(root, K), "s");
  // Both times are set back to 1000, which lets the checks below tell the time that moved from the
  // one that did not.
  struct utimbuf old {
    1000, 1000
  };
  ::utime(proxy_path(root, K).c_str(), &old);
  ::utime(sprite_path(root, K).c_str(), &old);
  load_cached_analysis(*svc, K, "s");
  struct stat st {};
  ASSERT_EQ(::stat(proxy_path(root, K).c_str(), &st), 0);
  // Any value far above 1000 proves the touch; the exact time is not compared.
  EXPECT_GT(st.st_mtime, 1000000);
  EXPECT_EQ(st.st_atime, 1000);  // the access time is left alone
  ASSERT_EQ(::stat(sprite_path(root, K).c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 1000000);
  EXPECT_FALSE(fs::exists(peaks_path(root, K)));  // a missing file is not created
}

using StoreResults = ServiceFixture;

TEST_F(StoreResults, AnalysisAndProxy) {
  MediaEntry e;
  e.key = K;
  e.source = "s";
  e.proxy = MediaWorkState::queued();
  e.analysis = MediaWorkState::running(0.5);
  insert(e);
  auto no_video = sample_meta();
  no_video.hasVideo = false;
  // One call changes both steps: the analysis becomes ready, and the queued proxy becomes skipped
  // because there is no video. It still announces just one update.
  store_analysis_result(*svc, K, no_video);
  EXPECT_EQ(entry(K).analysis, MediaWorkState::ready());
  EXPECT_EQ(entry(K).proxy, MediaWorkState::skipped());
  EXPECT_EQ(entry(K).meta, no_video);
  ASSERT_EQ(update_count(), 1u);
  EXPECT_EQ(updates[0]["proxy"]["state"], "skipped");

  // Storing does not look at the previous state, so the skipped proxy turns ready. Index 4 is the
  // last of the five encoder names.
  store_proxy_result(*svc, K, "proxy/" + K + ".mp4", 4);
  EXPECT_EQ(entry(K).proxy, MediaWorkState::ready());
  EXPECT_EQ(entry(K).encoder, "libx264");
  EXPECT_EQ(entry(K).proxyPath, "proxy/" + K + ".mp4");
  EXPECT_EQ(update_count(), 2u);

  // An absent key changes and announces nothing.
  store_analysis_result(*svc, std::string(64, 'd'), sample_meta());
  store_proxy_result(*svc, std::string(64, 'd'), "x", 0);
  EXPECT_EQ(update_count(), 2u);
  // Nor does a failed lock.
  svc->entries.poison();
  // From here on only the update count can be checked, since entry() needs a working lock.
  store_proxy_result(*svc, K, "x", 0);
  EXPECT_EQ(update_count(), 2u);
}

using Progress = ServiceFixture;

TEST_F(Progress, AtMostOneReportPer250msAndClamped) {
  MediaEntry e;
  e.key = K;
  insert(e);
  // With a total of 10 seconds, the fractions below are simply the done value divided by 10.
  auto ctx = make_progress_context(svc, K, 10);
  report_proxy_progress(ctx, 1);  // right after the context was made: too soon
  EXPECT_EQ(update_count(), 0u);
  // Moves the previous report back past the 250 ms limit instead of waiting for it.
  ctx.last -= std::chrono::milliseconds(300);
  // 20 / 10 is 2, clamped to 1.
  report_proxy_progress(ctx, 20);  // done beyond the total: 1
  ASSERT_EQ(update_count(), 1u);
  EXPECT_EQ(entry(K).proxy, MediaWorkState::running(1));
  report_proxy_progress(ctx, 5);  // within 250 ms of the previous one
  EXPECT_EQ(update_count(), 1u);

  // Each context keeps its own time of the last report, so the proxy report just made does not
  // hold back the analysis.
  auto actx = make_progress_context(svc, K, 10);
  actx.last -= std::chrono::milliseconds(300);
  report_analysis_progress(actx, 5);
  // 5 / 10 is 0.5, and 0.5 + 0.5 x 0.5 is 0.75.
  EXPECT_EQ(entry(K).analysis, MediaWorkState::running(0.75));
  actx.last -= std::chrono::milliseconds(300);
  // 50 / 10 is clamped to 1 before it is scaled, so the result is 1 and not 3.
  report_analysis_progress(actx, 50);
  EXPECT_EQ(entry(K).analysis, MediaWorkState::running(1));
  // One proxy report and two analysis reports got through.
  EXPECT_EQ(update_count(), 3u);
  EXPECT_EQ(updates.back()["analysis"].dump(), R"({"state":"running","progress":1.0})");

  // A clock that reads earlier than the previous report: nothing.
  actx.last = std::chrono::steady_clock::now() + std::chrono::hours(1);
  report_analysis_progress(actx, 1);
  EXPECT_EQ(update_count(), 3u);
}

}  // namespace
}  // namespace nuvra::native_media
