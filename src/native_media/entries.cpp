/*
 * Turns media entries into JSON, reads analysis records back from disk and applies what the passes
 * report. Results and progress both go through update_media_entry, which edits the entry under the
 * table's lock and hands a copy to emit_native_media_update once the lock is released.
 * load_cached_analysis works apart from that path: it builds an entry from the cache files, using
 * parse_analysis_meta for the record, and returns it without adding it to the table or announcing
 * it.
 */
#include "native_media/entries.h"

#include "framework/app.h"
#include "native_media/eviction.h"
#include "native_media/service.h"
#include "native_media/strict_json.h"
#include "runtime/json_number.h"

namespace nuvra::native_media {

namespace fs = std::filesystem;

namespace {

const char* state_name(MediaWorkState::Kind k) {
  switch (k) {
    case MediaWorkState::Kind::Idle: return "idle";
    case MediaWorkState::Kind::Queued: return "queued";
    case MediaWorkState::Kind::Running: return "running";
    case MediaWorkState::Kind::Ready: return "ready";
    case MediaWorkState::Kind::Skipped: return "skipped";
    case MediaWorkState::Kind::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators. Without a default label in the switch, a
  // compiler can still warn when a new kind is not handled.
  return "idle";
}

// Field readers of the analysis record: false for a missing or mistyped value.
bool get_u32(const fw::Json& o, const char* k, std::uint32_t& out) {
  auto it = o.find(k);
  if (it == o.end()) return false;
  // The bound keeps the cast below lossless: 4294967296 is refused, where a plain cast would turn
  // it into 0.
  auto n = rt::json_unsigned(*it, UINT32_MAX);
  if (!n) return false;
  out = std::uint32_t(*n);
  return true;
}

bool get_f64(const fw::Json& o, const char* k, double& out) {
  auto it = o.find(k);
  // Integers pass too, so a duration written as 1 is read as 1.0.
  if (it == o.end() || !it->is_number()) return false;
  out = it->get<double>();
  return true;
}

bool get_bool(const fw::Json& o, const char* k, bool& out) {
  auto it = o.find(k);
  if (it == o.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool get_text(const fw::Json& o, const char* k, std::string& out) {
  auto it = o.find(k);
  if (it == o.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

fw::Json serialize_work_state(const MediaWorkState& s) {
  fw::Json j = fw::Json::object();
  j["state"] = state_name(s.kind);
  // Progress and error text are written only for the state they belong to; the other states carry
  // the "state" member alone.
  if (s.kind == MediaWorkState::Kind::Running) j["progress"] = s.progress;
  if (s.kind == MediaWorkState::Kind::Failed) j["error"] = s.error;
  return j;
}

fw::Json serialize_sprite_meta(const SpriteMeta& s) {
  return fw::Json{{"interval", s.interval},     {"count", s.count},         {"columns", s.columns}, {"rows", s.rows},
                  {"tileHeight", s.tileHeight}, {"tileWidth", s.tileWidth}, {"path", s.path}};
}

fw::Json serialize_peaks_meta(const PeaksMeta& p) {
  return fw::Json{{"windowMs", p.windowMs}, {"sampleRate", p.sampleRate}, {"count", p.count}};
}

fw::Json serialize_analysis_meta(const AnalysisMeta& m) {
  return fw::Json{{"version", m.version},
                  {"duration", m.duration},
                  {"width", m.width},
                  {"height", m.height},
                  {"hasVideo", m.hasVideo},
                  {"hasAudio", m.hasAudio},
                  {"sprite", fw::or_null(m.sprite, serialize_sprite_meta)},
                  {"peaks", fw::or_null(m.peaks, serialize_peaks_meta)}};
}

fw::Json serialize_media_entry(const MediaEntry& e) {
  // The members come out in the order listed here, and the tests compare the dumped text, so a
  // reordering is a visible change. Absent optionals are written as null and not left out.
  return fw::Json{{"key", e.key},
                  {"source", e.source},
                  {"proxy", serialize_work_state(e.proxy)},
                  {"analysis", serialize_work_state(e.analysis)},
                  {"proxyPath", fw::or_null(e.proxyPath)},
                  {"meta", fw::or_null(e.meta, serialize_analysis_meta)},
                  {"encoder", fw::or_null(e.encoder)}};
}

std::optional<AnalysisMeta> parse_analysis_meta(std::string_view text) {
  auto v = parse_strict_json(text);
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = *v;
  // The struct's default version of 1 does not help a record that lacks the member: all six base
  // fields must be read, or the record is refused.
  AnalysisMeta m;
  if (!get_u32(o, "version", m.version) || !get_f64(o, "duration", m.duration) || !get_u32(o, "width", m.width) ||
      !get_u32(o, "height", m.height) || !get_bool(o, "hasVideo", m.hasVideo) || !get_bool(o, "hasAudio", m.hasAudio)) {
    return std::nullopt;
  }
  if (m.version != 1) return std::nullopt;
  // A missing sprite and a null one mean the same. A sprite of another type, or one that lacks a
  // field, rejects the whole record and not just the sprite; peaks follow the same rule. Unknown
  // members are ignored.
  if (auto it = o.find("sprite"); it != o.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    SpriteMeta s;
    if (!get_f64(*it, "interval", s.interval) || !get_u32(*it, "count", s.count) ||
        !get_u32(*it, "columns", s.columns) || !get_u32(*it, "rows", s.rows) ||
        !get_u32(*it, "tileHeight", s.tileHeight) || !get_u32(*it, "tileWidth", s.tileWidth) ||
        !get_text(*it, "path", s.path)) {
      return std::nullopt;
    }
    m.sprite = std::move(s);
  }
  if (auto it = o.find("peaks"); it != o.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    PeaksMeta p;
    if (!get_u32(*it, "windowMs", p.windowMs) || !get_u32(*it, "sampleRate", p.sampleRate) ||
        !get_u32(*it, "count", p.count)) {
      return std::nullopt;
    }
    m.peaks = p;
  }
  return m;
}

MediaEntry load_cached_analysis(const MediaService& service, const std::string& key, const std::string& source) {
  const auto& root = service.root;
  std::optional<AnalysisMeta> meta;
  if (auto record = open_cache_file(root, analysis_json_path(root, key), kMaxAnalysisRecordBytes)) {
    // A record that cannot be read or parsed leaves meta empty, which later gives the idle state;
    // the file is touched all the same.
    if (auto text = rt::read_checked(*record, {kMaxAnalysisRecordBytes})) meta = parse_analysis_meta(*text);
    touch_file(record->fd);
  }
  const auto proxy_file = open_cache_file(root, proxy_path(root, key));
  // An empty proxy file is treated as no proxy, though it is still touched below.
  const bool proxy_present = proxy_file && proxy_file->size > 0;
  if (proxy_file) touch_file(proxy_file->fd);
  for (const auto& p : {sprite_path(root, key), peaks_path(root, key)}) touch_cache_file(root, p);
  const auto proxy = proxy_path(root, key);
  MediaEntry e;
  e.key = key;
  e.source = source;
  e.analysis = meta ? MediaWorkState::ready() : MediaWorkState::idle();
  // The file on disk decides first: a proxy that is present makes the step ready even when the
  // record says there is no video. Skipped needs a record, since without one nothing tells whether
  // there is video.
  if (proxy_present) {
    e.proxy = MediaWorkState::ready();
    e.proxyPath = cache_path_to_key(root, proxy);
  } else if (meta && !meta->hasVideo) {
    e.proxy = MediaWorkState::skipped();
  }
  // Moved last, because the branches above still read meta.
  e.meta = std::move(meta);
  return e;
}

bool update_media_entry(MediaService& service, const std::string& key, const std::function<bool(MediaEntry&)>& change) {
  MediaEntry copy;
  {
    auto g = service.entries.lock();
    if (!g) return false;
    auto it = (*g)->find(key);
    if (it == (*g)->end()) return false;
    // A false return skips both the copy and the event. The entry is passed by reference and
    // nothing is rolled back, so a callback must decide before it writes.
    if (!change(it->second)) return false;
    // The copy lets the listeners run after the lock is gone, so they hold up no other user of the
    // table and see a snapshot that later changes cannot alter.
    copy = it->second;
  }
  emit_native_media_update(service, copy);
  return true;
}

void store_analysis_result(MediaService& service, const std::string& key, AnalysisMeta meta) {
  update_media_entry(service, key, [&](MediaEntry& e) {
    e.analysis = MediaWorkState::ready();
    // hasVideo has to be read before meta is moved into the entry on the next line.
    if (!meta.hasVideo) e.proxy = MediaWorkState::skipped();
    e.meta = std::move(meta);
    return true;
  });
}

void store_proxy_result(MediaService& service, const std::string& key, const std::string& media_path,
                        std::size_t encoder_index) {
  update_media_entry(service, key, [&](MediaEntry& e) {
    e.proxy = MediaWorkState::ready();
    e.proxyPath = media_path;
    // Index 4 gives "libx264"; an index of 5 or more clears the encoder instead of reading past
    // the array.
    e.encoder =
        encoder_index < kEncoderNames.size() ? std::optional<std::string>(kEncoderNames[encoder_index]) : std::nullopt;
    return true;
  });
}

ProgressContext make_progress_context(const std::shared_ptr<MediaService>& service, std::string key,
                                      double total_seconds) {
  // Starting the clock at creation means that the first 250 ms of a pass report nothing.
  return ProgressContext{std::chrono::steady_clock::now(), total_seconds, service, std::move(key)};
}

namespace {

void report_progress(ProgressContext& ctx, double done, bool analysis) {
  const auto now = std::chrono::steady_clock::now();
  // Exactly 250 ms is still too soon. A dropped report leaves ctx.last alone, so frequent calls
  // cannot push the next report further back.
  if (now < ctx.last || now - ctx.last <= std::chrono::milliseconds(250)) return;
  ctx.last = now;
  // The context holds the service weakly, so a running pass does not keep it alive; once it is
  // gone, reports do nothing.
  auto service = ctx.service.lock();
  if (!service) return;
  // A total of zero or less cannot be divided by and counts as complete.
  double f = ctx.total > 0 ? done / ctx.total : 1.0;
  if (!(f >= 0)) f = 0;  // NaN or negative
  if (f > 1) f = 1;
  update_media_entry(*service, ctx.key, [&](MediaEntry& e) {
    if (analysis) {
      // With 5 of 10 seconds done, f is 0.5 and the analysis shows 0.75. The new state replaces
      // whatever the step had, so reports belong before the call that stores the result.
      e.analysis = MediaWorkState::running(0.5 + 0.5 * f);
    } else {
      e.proxy = MediaWorkState::running(f);
    }
    return true;
  });
}

}  // namespace

void report_analysis_progress(ProgressContext& ctx, double done) { report_progress(ctx, done, true); }
void report_proxy_progress(ProgressContext& ctx, double done) { report_progress(ctx, done, false); }

void emit_native_media_update(fw::App& app, const MediaEntry& entry) {
  app.emit(kUpdateEvent, serialize_media_entry(entry));
}

void emit_native_media_update(const MediaService& service, const MediaEntry& entry) {
  // The callback runs on the calling thread, before the app's event and whether or not the app
  // still exists.
  if (service.on_update) service.on_update(entry);
  if (auto app = service.app.lock()) emit_native_media_update(*app, entry);
}

}  // namespace nuvra::native_media
