#include "native_media/analysis.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "native_media/service.h"

namespace nuvra::native_media {

SpriteLayout compute_sprite_layout(double duration) {
  const double d = std::isfinite(duration) && duration > 0 ? duration : 1.0;
  SpriteLayout l;
  l.interval = std::ceil(std::max(d / kSpriteMaxThumbs, 0.25) * 1000.0) / 1000.0;
  const double c = std::ceil(d / l.interval);
  // Saturating conversion; NaN (an interval that overflowed) counts as 0.
  std::uint32_t count = 0;
  if (c >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    count = std::numeric_limits<std::uint32_t>::max();
  } else if (c > 0) {
    count = static_cast<std::uint32_t>(c);
  }
  l.count = std::clamp<std::uint32_t>(count, 1, kSpriteMaxThumbs);
  l.columns = std::min(l.count, kSpriteMaxColumns);
  l.rows = (l.count + l.columns - 1) / l.columns;
  l.tile_height = kSpriteTileHeight;
  return l;
}

std::string format_decimal(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc{}) return "0";
  return std::string(buf, r.ptr);
}

std::string sprite_filter(const SpriteLayout& l) {
  // eof_action=pass: the frame sampler keeps a last, partly covered interval,
  // so it yields `count` frames and a clip shorter than one interval still
  // gets its one thumbnail.
  return "fps=1/" + format_decimal(l.interval) + ":eof_action=pass,scale=-2:" + std::to_string(l.tile_height) +
         ":flags=bilinear,tile=" + std::to_string(l.columns) + "x" + std::to_string(l.rows);
}

std::vector<std::string> analysis_args(const std::vector<std::string>& source_args, bool has_video, bool has_audio,
                                       const SpriteLayout& layout, const std::string& sprite_part) {
  std::vector<std::string> a = source_args;
  if (has_video) {
    // "V": the first video stream that is not cover art, the one the probe measured.
    a.insert(a.end(), {"-map", "0:V:0", "-vf", sprite_filter(layout), "-frames:v", "1", "-c:v", "mjpeg", "-q:v", "5",
                       "-an", "-f", "image2", "-update", "1", sprite_part});
  }
  if (has_audio) {
    a.insert(a.end(),
             {"-map", "0:a:0", "-vn", "-ac", "1", "-ar", "8000", "-c:a", "pcm_s16le", "-f", "s16le", "pipe:1"});
  }
  return a;
}

namespace {

// Bytes of an open file one at a time, read in blocks; -1 at its end or on a
// failed read.
class ByteReader {
 public:
  explicit ByteReader(int fd) : fd_(fd) {}
  int get() {
    if (at_ == end_) {
      auto n = rt::read_full(fd_, buf_);
      if (!n || *n == 0) return -1;
      at_ = 0;
      end_ = *n;
    }
    return buf_[at_++];
  }
  bool skip(std::uint64_t n) {
    const std::uint64_t here = std::min<std::uint64_t>(n, end_ - at_);
    at_ += std::size_t(here);
    n -= here;
    return n == 0 || ::lseek(fd_, off_t(n), SEEK_CUR) >= 0;
  }

 private:
  int fd_;
  std::array<std::uint8_t, 4096> buf_{};
  std::size_t at_ = 0, end_ = 0;
};

}  // namespace

std::optional<std::uint32_t> jpeg_pixel_width(const rt::Fd& file) {
  if (!file) return std::nullopt;
  ByteReader in(file.get());
  auto byte = [&]() -> int { return in.get(); };  // the end is -1
  if (byte() != 0xFF || byte() != 0xD8) return std::nullopt;
  for (;;) {
    int b = byte();
    if (b != 0xFF) return std::nullopt;
    int marker;
    do marker = byte();
    while (marker == 0xFF);  // fill bytes
    if (marker < 0) return std::nullopt;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;           // image data before any frame header
    int hi = byte(), lo = byte();
    if (hi < 0 || lo < 0) return std::nullopt;
    const int len = hi << 8 | lo;
    if (len < 2) return std::nullopt;
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (len < 7) return std::nullopt;
      byte();  // precision
      int h1 = byte(), h0 = byte(), w1 = byte(), w0 = byte();
      if (h1 < 0 || h0 < 0 || w1 < 0 || w0 < 0) return std::nullopt;
      const std::uint32_t width = static_cast<std::uint32_t>(w1 << 8 | w0);
      if (width == 0) return std::nullopt;
      return width;
    }
    if (!in.skip(std::uint64_t(len - 2))) return std::nullopt;
  }
}

// ---- the pass ------------------------------------------------------------------

namespace fs = std::filesystem;

FfmpegRunOutcome run_analysis_pass(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
                                   SharedPeaks& peaks, const CancelFlag& cancel, ProgressContext& progress) {
  progress.last = std::chrono::steady_clock::now();
  return run_ffmpeg_child(
      ffmpeg, args, [&peaks](int fd) { accumulate_peaks(fd, peaks); },
      [&progress](double t) { report_analysis_progress(progress, t); }, *cancel);
}

namespace {

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Written whole to its ".part" twin, which a failure removes.
Expected<void, std::string> store_file(const fs::path& final_path, std::span<const std::uint8_t> bytes) {
  auto part = files::create_named_part_file(final_path, part_path(final_path).filename().native());
  if (!part) return make_unexpected(part.error());
  if (auto w = part->write(bytes); !w) return w;
  return commit_part_file(*part);
}

}  // namespace

Expected<void, std::string> run_analysis_branch(const std::shared_ptr<MediaService>& service, const std::string& key,
                                                const fs::path& source, const fs::path& ffmpeg, const MediaProbe& probe,
                                                const CancelFlag& cancel) {
  update_media_entry(*service, key, [](MediaEntry& e) {
    e.analysis = MediaWorkState::running(0.5);
    return true;
  });

  const SpriteLayout layout = compute_sprite_layout(probe.duration);
  const fs::path sprite_final = sprite_path(service->root, key);
  const fs::path sprite_part = part_path(sprite_final);
  // A part file left by an earlier crash must not pass for this run's sprite
  // when FFmpeg writes no frame; nor may what holds a part's name (a link, a
  // FIFO) be written through.
  remove_quietly(sprite_part);

  const std::vector<std::string> args =
      analysis_args(ffmpeg_source_args(source), probe.has_video, probe.has_audio, layout, sprite_part.string());

  // The peaks go to their file while FFmpeg runs: memory stays flat however
  // long the audio is.
  const fs::path peaks_final = peaks_path(service->root, key);
  const fs::path peaks_part = part_path(peaks_final);
  SharedPeaks peaks;
  remove_quietly(peaks_part);
  if (probe.has_audio) {
    auto g = peaks.lock();
    if (auto o = (*g)->open(peaks_part); !o) {
      remove_quietly(peaks_part);
      return make_unexpected(o.error());
    }
  }
  const auto fail = [&](std::string text) -> Expected<void, std::string> {
    remove_quietly(sprite_part);
    remove_quietly(peaks_part);
    return make_unexpected(std::move(text));
  };

  ProgressContext progress = make_progress_context(service, key, std::max(probe.duration, 0.001));
  FfmpegRunOutcome outcome;
  try {
    outcome = run_analysis_pass(ffmpeg, args, peaks, cancel, progress);
  } catch (...) {
    return fail("analysis interrupted");
  }
  if (outcome.is_cancelled()) return fail("cancelled");
  if (outcome.is_failed()) return fail(outcome.text);

  std::optional<std::uint32_t> pair_count;
  if (probe.has_audio) {
    auto g = peaks.lock();
    if (!g) return fail("analysis interrupted");
    auto written = (*g)->finish();
    if (!written) return fail(written.error());
    pair_count = *written;
  }

  AnalysisMeta meta;
  meta.version = 1;
  meta.duration = probe.duration;
  meta.width = probe.width;
  meta.height = probe.height;
  meta.hasVideo = probe.has_video;
  meta.hasAudio = probe.has_audio;

  // Only a regular file below the cache root is a sprite (FFmpeg may have
  // written none).
  std::optional<rt::CheckedFile> sprite;
  if (probe.has_video) {
    if (auto f = open_cache_file(service->root, sprite_part, kMaxSpriteBytes)) sprite = std::move(*f);
  }
  if (!sprite) remove_quietly(sprite_part);
  if (sprite) {
    const auto width = jpeg_pixel_width(sprite->fd);
    if (!width) return fail("the thumbnail sprite is unreadable");
    if (auto c = commit_part_file(sprite_part, sprite_final); !c) return fail(c.error());
    SpriteMeta sm;
    sm.interval = layout.interval;
    sm.count = layout.count;
    sm.columns = layout.columns;
    sm.rows = layout.rows;
    sm.tileHeight = layout.tile_height;
    sm.tileWidth = *width / std::max<std::uint32_t>(layout.columns, 1);
    sm.path = cache_path_to_key(service->root, sprite_final).value_or("thumbs/" + key + ".jpg");
    meta.sprite = std::move(sm);
  }

  if (pair_count) {
    if (auto c = commit_part_file(peaks_part, peaks_final); !c) return fail(c.error());
    meta.peaks = PeaksMeta{kPeaksWindowMs, kPeaksSampleRate, *pair_count};
  }

  const std::string json = serialize_analysis_meta(meta).dump();
  const auto* p = reinterpret_cast<const std::uint8_t*>(json.data());
  if (auto s = store_file(analysis_json_path(service->root, key), std::span(p, json.size())); !s) return s;

  store_analysis_result(*service, key, std::move(meta));
  return {};
}

}  // namespace nuvra::native_media
