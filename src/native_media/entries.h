// Media entries: the record of one media item as the page sees it, the state
// of its two steps (analysis and proxy), the analysis record kept on disk,
// and the functions that store results, report progress and tell the page.
#pragma once

#ifndef NUVRA_BUILDING_NATIVE_MEDIA
#error "native_media/entries.h is private to nuvra_native_media"
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/json.h"

namespace nuvra::fw {
class App;
}

namespace nuvra::native_media {

class MediaService;

// One step's state; its JSON form names the variant in "state".
struct MediaWorkState {
  enum class Kind { Idle, Queued, Running, Ready, Skipped, Failed };
  Kind kind = Kind::Idle;
  double progress = 0;  // Running: 0 to 1
  std::string error;    // Failed: the pass's failure text

  static MediaWorkState idle() { return {}; }
  static MediaWorkState queued() { return {Kind::Queued, 0, {}}; }
  static MediaWorkState running(double p) { return {Kind::Running, p, {}}; }
  static MediaWorkState ready() { return {Kind::Ready, 0, {}}; }
  static MediaWorkState skipped() { return {Kind::Skipped, 0, {}}; }
  static MediaWorkState failed(std::string e) { return {Kind::Failed, 0, std::move(e)}; }

  bool is(Kind k) const { return kind == k; }
  // Idle, queued or running: not yet final.
  bool open() const { return kind == Kind::Idle || kind == Kind::Queued || kind == Kind::Running; }
  bool operator==(const MediaWorkState&) const = default;
};

struct SpriteMeta {
  double interval = 0;  // seconds between thumbnails
  std::uint32_t count = 0;
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  std::uint32_t tileHeight = 0;
  std::uint32_t tileWidth = 0;
  std::string path;  // thumbs/{key}.jpg
  bool operator==(const SpriteMeta&) const = default;
};

struct PeaksMeta {
  std::uint32_t windowMs = 10;
  std::uint32_t sampleRate = 8000;
  std::uint32_t count = 0;  // minimum/maximum pairs
  bool operator==(const PeaksMeta&) const = default;
};

// The analysis record, analysis/{key}.json.
struct AnalysisMeta {
  std::uint32_t version = 1;
  double duration = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool hasVideo = false;
  bool hasAudio = false;
  std::optional<SpriteMeta> sprite;
  std::optional<PeaksMeta> peaks;
  bool operator==(const AnalysisMeta&) const = default;
};

// Encoder names by the index that the proxy pass reports.
inline constexpr std::array<const char*, 5> kEncoderNames = {"h264_nvenc", "h264_qsv", "h264_amf", "h264_videotoolbox",
                                                             "libx264"};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline CancelFlag fresh_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

struct MediaEntry {
  // Public: what the page sees, in this order.
  std::string key;
  std::string source;  // the normalised URL
  MediaWorkState proxy;
  MediaWorkState analysis;
  std::optional<std::string> proxyPath;
  std::optional<AnalysisMeta> meta;
  std::optional<std::string> encoder;

  // Internal.
  std::string url;  // as the latest request passed it, query included
  bool proxy_wanted = false;
  bool scheduled = false;
  CancelFlag cancel = fresh_cancel_flag();
};

fw::Json serialize_work_state(const MediaWorkState& s);
fw::Json serialize_sprite_meta(const SpriteMeta& s);
fw::Json serialize_peaks_meta(const PeaksMeta& p);
fw::Json serialize_analysis_meta(const AnalysisMeta& m);
// The public fields only.
fw::Json serialize_media_entry(const MediaEntry& e);

// Reads an analysis record by its reader rules; nothing when unreadable or
// not version 1.
std::optional<AnalysisMeta> parse_analysis_meta(std::string_view text);

// A larger analysis record is not one.
inline constexpr std::uint64_t kMaxAnalysisRecordBytes = 1 << 20;

// The entry that the cache on disk describes for key and source; touches the
// item's files so eviction sees it as recently used. Only regular files below
// the cache root count, reached through no link. Never fails; the internal
// fields are left at their defaults.
MediaEntry load_cached_analysis(const MediaService& service, const std::string& key, const std::string& source);

// Stores a finished step in the entry and tells the page; an absent key or a
// failed entries lock does nothing.
void store_analysis_result(MediaService& service, const std::string& key, AnalysisMeta meta);
void store_proxy_result(MediaService& service, const std::string& key, const std::string& media_path,
                        std::size_t encoder_index);

// Changes one entry under the entries lock and emits the changed copy after
// releasing it; false (and nothing emitted) when the key is absent or the lock
// failed. `change` returns false to leave the entry as it was, unannounced.
bool update_media_entry(MediaService& service, const std::string& key, const std::function<bool(MediaEntry&)>& change);

// Progress of one pass: reports come at most every 250 ms.
struct ProgressContext {
  std::chrono::steady_clock::time_point last;  // the previous report
  double total = 0;                            // seconds
  std::weak_ptr<MediaService> service;
  std::string key;
};
ProgressContext make_progress_context(const std::shared_ptr<MediaService>& service, std::string key,
                                      double total_seconds);
// `done`: media seconds done. Analysis progress is 0.5 + 0.5 x f (the first
// half belongs to the download).
void report_analysis_progress(ProgressContext& ctx, double done);
void report_proxy_progress(ProgressContext& ctx, double done);

inline constexpr const char* kUpdateEvent = "native-media:update";
// Sends "native-media:update" with the entry's public fields to every window;
// a failure to emit is ignored.
void emit_native_media_update(fw::App& app, const MediaEntry& entry);
void emit_native_media_update(const MediaService& service, const MediaEntry& entry);

}  // namespace nuvra::native_media
