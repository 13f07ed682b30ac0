/*
 * Finds out which of a fixed table of encoders an FFmpeg binary can really use.
 * probe_ffmpeg_capabilities asks for the version and the encoder list, then has probe_encoder test
 * the table's rows in small parallel batches, each test being a separate FFmpeg run with a time
 * limit. A finished result goes into a process-wide cache guarded by a mutex. The remaining
 * functions turn such a result into JSON or into an order of preference for H.264.
 */
#include "render_runtime/capabilities.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "runtime/child_process.h"
#include "runtime/text.h"

namespace nuvra::render_runtime {

namespace {

using F = EncoderFamily;

// Results are stored under the same index as the row, so this order is also the order of the
// reported list. Keep kKnownEncoderCount in step: too many rows don't compile, but too few leave
// blank entries at the end.
constexpr std::array<KnownEncoder, kKnownEncoderCount> kKnown = {{
    {"libx264", "H.264 \u00b7 CPU", false, F::H264},
    {"h264_nvenc", "H.264 \u00b7 NVIDIA", true, F::H264},
    {"h264_qsv", "H.264 \u00b7 Intel Quick Sync", true, F::H264},
    {"h264_amf", "H.264 \u00b7 AMD", true, F::H264},
    {"h264_videotoolbox", "H.264 \u00b7 Apple", true, F::H264},
    {"libx265", "H.265 \u00b7 CPU", false, F::Hevc},
    {"hevc_nvenc", "H.265 \u00b7 NVIDIA", true, F::Hevc},
    {"hevc_qsv", "H.265 \u00b7 Intel Quick Sync", true, F::Hevc},
    {"hevc_amf", "H.265 \u00b7 AMD", true, F::Hevc},
    {"libsvtav1", "AV1 \u00b7 CPU (SVT-AV1)", false, F::Av1},
    {"libaom-av1", "AV1 \u00b7 CPU (libaom)", false, F::Av1},
    {"av1_nvenc", "AV1 \u00b7 NVIDIA", true, F::Av1},
    {"av1_qsv", "AV1 \u00b7 Intel Quick Sync", true, F::Av1},
    {"av1_amf", "AV1 \u00b7 AMD", true, F::Av1},
    {"libvpx-vp9", "VP9 \u00b7 CPU", false, F::Vp9},
    {"prores_ks", "ProRes \u00b7 CPU", false, F::ProRes},
    {"gif", "GIF \u00b7 CPU", false, F::Gif},
}};

// Successful probes by FFmpeg path; only grows.
struct ProbeCache {
  // Guards `entries`; hold it for every read and append.
  std::mutex mu;
  std::vector<std::pair<std::string, RenderCapabilities>> entries;
};

ProbeCache& cache() {
  static ProbeCache c;
  return c;
}

// Calls fn for each line until it returns true. A closing newline adds no empty line: "a\r\nb\n"
// gives "a" and "b", and empty text gives no call at all. The lines are views into `text`.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    std::size_t end = j == std::string_view::npos ? text.size() : j;
    auto line = text.substr(i, end - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (fn(line)) return;
    if (j == std::string_view::npos) return;
    i = j + 1;
  }
}

RenderCapabilities unavailable(std::string error) {
  RenderCapabilities c;
  c.error = std::move(error);
  return c;
}

// Returns a copy, so the caller can use it after the lock is gone.
std::optional<RenderCapabilities> cached(const std::string& ffmpeg) {
  std::lock_guard lk(cache().mu);
  for (const auto& [path, caps] : cache().entries)
    if (path == ffmpeg) return caps;
  return std::nullopt;
}

}  // namespace

const std::array<KnownEncoder, kKnownEncoderCount>& known_encoders() { return kKnown; }

fw::Json capability_json(const EncoderCapability& c) {
  return fw::Json{{"id", c.id},         {"label", c.label},   {"hardware", c.hardware},
                  {"listed", c.listed}, {"usable", c.usable}, {"diagnostic", fw::or_null(c.diagnostic)}};
}

fw::Json capabilities_json(const RenderCapabilities& c) {
  fw::Json o = fw::Json::object();
  o["available"] = c.available;
  o["version"] = fw::or_null(c.version);
  // Created as an array so that a failed probe, which has no encoders, gives an empty list and not
  // null.
  fw::Json list = fw::Json::array();
  for (const auto& e : c.encoders) list.push_back(capability_json(e));
  o["encoders"] = std::move(list);
  o["error"] = fw::or_null(c.error);
  return o;
}

// An error means that FFmpeg didn't start or ran out of time. A run that ended with a failing exit
// status is returned as a value with success false, and the caller has to check it.
Expected<FfmpegOutput, std::string> run_ffmpeg_with_timeout(const std::string& ffmpeg,
                                                            const std::vector<std::string>& args,
                                                            std::chrono::milliseconds limit) {
  rt::SpawnOptions opts;
  opts.program = ffmpeg;
  opts.args = args;
  opts.in = rt::Stdio::Null;
  opts.env.emplace();  // cleared: nothing of the program's environment steers the probe
  auto run = rt::run_captured(opts, limit, kProbeOutputCap);
  if (!run) return make_unexpected("FFmpeg could not start: " + run.error());
  if (run->timed_out) return make_unexpected(std::string(kProbeTimedOut));
  FfmpegOutput out;
  out.out = rt::utf8_lossy(run->out);
  out.err = rt::utf8_lossy(run->err);
  out.success = run->status.success();
  return out;
}

// Encodes a single generated black frame and discards the result through the null muxer, so no
// input or output file is needed.
std::vector<std::string> test_encode_args(std::string_view id) {
  std::vector<std::string> a = {
      "-hide_banner", "-loglevel", "error", "-nostdin", "-f",           "lavfi", "-i", "color=c=black:s=1280x720:r=30",
      "-frames:v",    "1",         "-an",   "-c:v",     std::string(id)};
  // prores_ks doesn't take 4:2:0 input, so it gets a 10-bit 4:2:2 format. gif works with palette
  // and low-depth RGB formats, so no pixel format is forced on it.
  if (id == "prores_ks") {
    a.insert(a.end(), {"-pix_fmt", "yuv422p10le"});
  } else if (id != "gif") {
    a.insert(a.end(), {"-pix_fmt", "yuv420p"});
  }
  a.insert(a.end(), {"-f", "null", "-"});
  return a;
}

bool encoder_listed(std::string_view encoders_output, std::string_view id) {
  bool found = false;
  for_each_line(encoders_output, [&](std::string_view line) {
    std::size_t i = 0, word = 0;
    while (i < line.size()) {
      while (i < line.size() && rt::is_ascii_whitespace(line[i])) ++i;
      std::size_t j = i;
      while (j < line.size() && !rt::is_ascii_whitespace(line[j])) ++j;
      if (j == i) break;
      // In a line such as " V....D libx264 H.264 encoder" the first word holds flags and the
      // second the name. Comparing the whole word keeps libx264rgb from passing as libx264, and a
      // name inside a description doesn't count.
      if (++word == 2) {
        found = line.substr(i, j - i) == id;
        break;
      }
      i = j;
    }
    return found;
  });
  return found;
}

EncoderCapability probe_encoder(std::string_view encoders_output, const KnownEncoder& row, const std::string& ffmpeg,
                                const ProbeLimits& limits) {
  EncoderCapability c;
  c.id = std::string(row.id);
  c.label = std::string(row.label);
  c.hardware = row.hardware;
  c.listed = encoder_listed(encoders_output, row.id);
  // An encoder that isn't listed costs no FFmpeg run.
  if (!c.listed) {
    c.diagnostic = "Not included in this FFmpeg build";
    return c;
  }
  auto run = run_ffmpeg_with_timeout(ffmpeg, test_encode_args(row.id), limits.encode);
  if (!run) {
    c.diagnostic = run.error();
  } else if (run->success) {
    c.usable = true;
  } else {
    // FFmpeg's own message is used, trimmed and cut to 400 characters; the fixed text stands in
    // when it printed nothing but whitespace.
    auto why = rt::first_chars(rt::trim_ascii_whitespace(run->err), kDiagnosticChars);
    c.diagnostic = why.empty() ? std::string("Encoder could not initialize") : why;
  }
  return c;
}

RenderCapabilities probe_ffmpeg_capabilities(const std::string& ffmpeg, const ProbeLimits& limits) {
  if (auto hit = cached(ffmpeg)) return *hit;

  // The early returns below leave the cache untouched, so the next call for this path probes
  // again.
  auto version = run_ffmpeg_with_timeout(ffmpeg, {"-hide_banner", "-version"}, limits.listing);
  if (!version) return unavailable(version.error());
  if (!version->success) return unavailable("FFmpeg version check failed");
  auto encoders = run_ffmpeg_with_timeout(ffmpeg, {"-hide_banner", "-encoders"}, limits.listing);
  if (!encoders) return unavailable(encoders.error());
  if (!encoders->success) return unavailable("FFmpeg encoder enumeration failed");

  RenderCapabilities caps;
  caps.available = true;
  // Sized before any thread starts: each probe writes only its own element and the vector never
  // moves, so no lock is needed.
  caps.encoders.resize(kKnownEncoderCount);
  // 17 encoders in steps of 4 make five batches, the last with only index 16.
  for (std::size_t start = 0; start < kKnownEncoderCount; start += kProbeBatch) {
    std::vector<std::jthread> batch;
    const std::size_t end = std::min(start + kProbeBatch, kKnownEncoderCount);
    for (std::size_t i = start; i < end; ++i) {
      // `i` is copied because the loop changes it while threads run. The references stay valid
      // because the batch joins before they go out of scope.
      auto probe = [&, i] { caps.encoders[i] = probe_encoder(encoders->out, kKnown[i], ffmpeg, limits); };
      try {
        batch.emplace_back(probe);
      } catch (const std::system_error&) {
        probe();  // no thread to be had: tested here, one after another
      }
    }
  }  // each batch's threads join here, before the next batch starts

  std::string first_line;
  // Tells a version output with an empty first line, which is kept as it is, from one with no line
  // at all, which becomes "FFmpeg".
  bool has_line = false;
  for_each_line(version->out, [&](std::string_view line) {
    first_line = std::string(line);
    has_line = true;
    return true;
  });
  caps.version = has_line ? first_line : std::string("FFmpeg");

  // The lock is taken only for the append and not during the probe, so lookups don't wait for
  // FFmpeg. Encoders that failed their own test are stored with the rest.
  std::lock_guard lk(cache().mu);
  cache().entries.emplace_back(ffmpeg, caps);
  return caps;
}

std::vector<std::size_t> preferred_h264_encoders(const RenderCapabilities& caps) {
  std::vector<std::size_t> order;
  // The outer loop runs over kH264Encoders, so that table sets the order and not the order of
  // caps.encoders. With only h264_qsv and libx264 usable the result is 1, 4.
  for (std::size_t i = 0; i < 4; ++i) {
    for (const auto& e : caps.encoders)
      if (e.id == kH264Encoders[i] && e.usable) order.push_back(i);
  }
  // Added without looking at `usable`, so the result is never empty, even for a failed probe.
  order.push_back(4);
  return order;
}

// May start FFmpeg and wait for the whole probe if the path isn't in the cache yet.
std::vector<std::size_t> preferred_h264_encoders(const std::string& ffmpeg) {
  return preferred_h264_encoders(probe_ffmpeg_capabilities(ffmpeg));
}

}  // namespace nuvra::render_runtime
