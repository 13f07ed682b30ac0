/*
 * Makes a small H.264 MP4 from a source by trying the preferred encoders in turn until one
 * finishes. The branch function marks the media entry as running, clears the temporary name, runs
 * the attempts into it and moves the result to its final name before storing it. A failed encoder
 * leads to the next one, while a cancellation ends the loop at once. Failures come back as text:
 * nothing here writes a failed state to the entry.
 */
#include "native_media/proxy.h"

#include <algorithm>
#include <system_error>

#include "native_media/encoders.h"
#include "native_media/eviction.h"
#include "native_media/ffmpeg_runner.h"
#include "native_media/service.h"

namespace nuvra::native_media {

// Caps the shorter side and lets -2 work out the other from the aspect ratio, rounded to an even
// number. For 1920x1080 the height is capped and the width follows; for 1080x1920 it is the other
// way round. min() keeps smaller pictures from being enlarged. The single quotes keep the commas
// inside the expressions from being read as filter separators.
std::string proxy_filter(std::string_view pixel_format) {
  const std::string s = std::to_string(kProxyShortSide);
  return "scale=w='if(gte(iw,ih),-2,min(" + s + ",iw))':h='if(gte(iw,ih),min(" + s +
         ",ih),-2)':flags=bilinear,format=" + std::string(pixel_format);
}

std::vector<std::string> proxy_args(const std::vector<std::string>& source_args, std::size_t encoder, bool has_audio,
                                    const std::string& output) {
  // at() throws for an index outside the table, so callers filter the indexes first.
  const H264Encoder& e = h264_encoders().at(encoder);
  std::vector<std::string> a = source_args;
  // "V": the first video stream that is not cover art.
  a.insert(a.end(), {"-map", "0:V:0"});
  // Mapping a stream that doesn't exist makes FFmpeg fail, hence the condition.
  if (has_audio) a.insert(a.end(), {"-map", "0:a:0"});
  a.insert(a.end(), {"-vf", proxy_filter(e.pixel_format), "-c:v", std::string(e.name)});
  for (std::string_view x : e.args) a.emplace_back(x);
  // A key frame at least every six frames and no B-frames keep seeking short, at the cost of size.
  // Passthrough keeps each frame's own timestamp instead of forcing a constant rate.
  a.insert(a.end(), {"-g", "6", "-keyint_min", "1", "-bf", "0", "-fps_mode", "passthrough"});
  if (has_audio) {
    a.insert(a.end(), {"-c:a", "aac", "-b:a", "128k", "-ac", "2", "-ar", "48000"});
  } else {
    a.emplace_back("-an");
  }
  // Subtitles, data streams and global metadata are left out, and the index is moved to the front
  // so that playback can begin before the whole file is read. The format is named, so it doesn't
  // depend on how the output name ends.
  a.insert(a.end(), {"-sn", "-dn", "-map_metadata", "-1", "-max_muxing_queue_size", "1024", "-movflags", "+faststart",
                     "-f", "mp4", output});
  return a;
}

std::vector<std::size_t> read_preferred_h264_encoders(MediaService& service, const std::filesystem::path& ffmpeg) {
  // The lock is held during detection, so callers arriving together wait for one result instead of
  // each detecting. If the lock can't be had, the list is worked out afresh and not kept.
  auto g = service.preferred_encoders.lock();
  if (!g) return preferred_h264_encoders(ffmpeg);
  if (!**g) **g = preferred_h264_encoders(ffmpeg);
  return ***g;
}

ProxyOutcome run_proxy_transcode(const std::vector<std::size_t>& candidates, const std::filesystem::path& source,
                                 const std::filesystem::path& output, const MediaProbe& probe,
                                 const std::filesystem::path& ffmpeg, const CancelFlag& cancel,
                                 ProgressContext& progress) {
  // This text is returned as it stands when the list is empty or holds no valid index. Otherwise
  // the error of the last encoder tried replaces it.
  ProxyOutcome last{ProxyOutcome::Kind::Failed, 0, "no encoder"};
  const std::vector<std::string> source_args = ffmpeg_source_args(source);
  for (std::size_t e : candidates) {
    if (e >= h264_encoders().size()) continue;
    const auto args = proxy_args(source_args, e, probe.has_audio, output.string());
    progress.last = std::chrono::steady_clock::now();
    FfmpegRunOutcome r = run_ffmpeg_child(
        ffmpeg, args, [](int fd) { drain_pipe(fd); }, [&progress](double t) { report_proxy_progress(progress, t); },
        *cancel);
    if (r.is_finished()) return {ProxyOutcome::Kind::Done, e, {}};
    std::error_code ec;
    // Comes before the cancellation check, so that both a cancelled and a failed attempt drop
    // their partial output and the next encoder starts without it. The error code form doesn't
    // throw when there is nothing to remove.
    std::filesystem::remove(output, ec);
    if (r.is_cancelled()) return {ProxyOutcome::Kind::Cancelled, 0, {}};
    last.error = r.text;
  }
  return last;
}

Expected<void, std::string> run_proxy_branch(const std::shared_ptr<MediaService>& service, const std::string& key,
                                             const std::filesystem::path& source, const std::filesystem::path& ffmpeg,
                                             const MediaProbe& probe, const CancelFlag& cancel) {
  // Sound alone needs no proxy: the entry is marked as skipped and the call counts as a success.
  if (!probe.has_video) {
    update_media_entry(*service, key, [](MediaEntry& e) {
      e.proxy = MediaWorkState::skipped();
      return true;
    });
    return {};
  }
  update_media_entry(*service, key, [](MediaEntry& e) {
    e.proxy = MediaWorkState::running(0);
    return true;
  });

  std::vector<std::size_t> candidates;
  try {
    candidates = read_preferred_h264_encoders(*service, ffmpeg);
  } catch (...) {
    return make_unexpected(std::string("encoder detection interrupted"));
  }

  const std::filesystem::path final_path = proxy_path(service->root, key);
  const std::filesystem::path part = part_path(final_path);
  // FFmpeg writes through whatever holds the name (a link, a FIFO): what a
  // crash or anyone else left there goes first.
  {
    std::error_code ec;
    std::filesystem::remove(part, ec);
  }
  ProxyOutcome r;
  try {
    // The probe reports 0 when the duration is unknown; the floor keeps the total for progress
    // above zero.
    ProgressContext progress = make_progress_context(service, key, std::max(probe.duration, 0.001));
    r = run_proxy_transcode(candidates, source, part, probe, ffmpeg, cancel, progress);
  } catch (...) {
    // An exception can leave the transcode before its own clean-up, so the partial file is removed
    // here too.
    std::error_code ec;
    std::filesystem::remove(part, ec);
    return make_unexpected(std::string("proxy encode interrupted"));
  }
  if (r.kind == ProxyOutcome::Kind::Cancelled) return make_unexpected(std::string("cancelled"));
  if (r.kind == ProxyOutcome::Kind::Failed) return make_unexpected(r.error);

  // The final name is touched only after FFmpeg has finished, so an interrupted encode leaves
  // nothing under it.
  if (auto c = commit_part_file(part, final_path); !c) {
    std::error_code ec;
    std::filesystem::remove(part, ec);
    return make_unexpected(c.error());
  }
  // Stored last, once the file has been committed, together with the index of the encoder that
  // succeeded.
  store_proxy_result(*service, key, cache_path_to_key(service->root, final_path).value_or("proxy/" + key + ".mp4"),
                     r.encoder);
  // Cache maintenance follows on the blocking pool once the scheduler has let
  // go of the encode permit.
  return {};
}

}  // namespace nuvra::native_media
