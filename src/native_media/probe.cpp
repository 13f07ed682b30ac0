/*
 * Runs ffprobe on a file, captures its JSON and reduces it to one small record. The process side
 * turns start failures, timeouts and bad exit codes into texts, and hands over output only after a
 * successful exit. The parser then walks the streams once, taking the picture size from the first
 * real video stream and the longest duration as a fallback for the container's own. Numbers may
 * come as JSON numbers or as text, so they pass through one tolerant reader whose empty result
 * means "not reported".
 */
#include "native_media/probe.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "framework/json.h"
#include "native_media/tools.h"
#include "runtime/child_process.h"
#include "runtime/json_reader.h"
#include "runtime/text.h"

namespace nuvra::native_media {

namespace {

constexpr std::size_t kProbeErrorChars = 300;

// A JSON number, or a decimal text ("12.5", " -90 "); anything else: nothing.
std::optional<double> number_of(const fw::Json& obj, const char* key) {
  // Callers pass list items and the "format" value without checking their type, so null or a plain
  // string must end here.
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (!it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  std::string_view t = rt::trim_unicode_whitespace(text);
  // from_chars takes a minus but no plus, so the plus is removed by hand. Without the second check
  // "+-5" would then be read as -5.
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t.front() == '-') return std::nullopt;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text has to be used up, so "12.5s" and "N/A" give nothing. "inf" and "nan" do parse,
  // which is why callers test for them.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// Saturating conversion: fraction dropped, negative and NaN give 0.
std::uint32_t to_u32(std::optional<double> v) {
  if (!v || std::isnan(*v) || *v <= 0) return 0;
  // Converting a double outside the target's range is undefined in C++, so the limit is tested
  // before the cast: 640.9 gives 640, 1e12 gives 4294967295.
  if (*v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(*v);
}

bool quarter_turn(double rotation) {
  if (std::isnan(rotation)) return false;
  // The sign and fraction are dropped first: -90 and 90.7 both become 90, and 270 % 180 is 90 as
  // well, while 0 and 180 leave 0. The bound below keeps infinity and huge values out of the
  // integer cast.
  double a = std::trunc(std::fabs(rotation));
  if (a >= 9.2e18) return false;
  return static_cast<std::int64_t>(a) % 180 == 90;
}

// Cover art travels as a video stream marked as an attached picture.
bool is_attached_picture(const fw::Json& stream) {
  auto it = stream.find("disposition");
  if (it == stream.end() || !it->is_object()) return false;
  auto flag = number_of(*it, "attached_pic");
  return flag && *flag != 0;
}

}  // namespace

Expected<MediaProbe, std::string> parse_probe_output(std::string_view json_text) {
  auto read = rt::read_json(json_text);
  if (!read) return make_unexpected(std::string("ffprobe output is not JSON"));
  const fw::Json& doc = *read;

  MediaProbe probe;
  double longest = 0;
  auto candidate = [&](const fw::Json& stream) {
    double d = number_of(stream, "duration").value_or(0);
    if (!std::isnan(d) && d > longest) longest = d;
  };
  const fw::Json* streams = nullptr;
  if (doc.is_object()) {
    auto it = doc.find("streams");
    if (it != doc.end() && it->is_array()) streams = &*it;
  }
  if (streams) {
    for (const auto& s : *streams) {
      if (!s.is_object()) continue;
      auto type = s.find("codec_type");
      if (type == s.end() || !type->is_string()) continue;
      const auto& kind = type->get_ref<const std::string&>();
      if (kind == "video") {
        // Skipping comes before anything is read, so neither cover art nor a second video stream
        // affects the size or the fallback duration.
        if (probe.has_video || is_attached_picture(s)) continue;
        probe.width = to_u32(number_of(s, "width"));
        probe.height = to_u32(number_of(s, "height"));
        auto side = s.find("side_data_list");
        if (side != s.end() && side->is_array()) {
          for (const auto& item : *side) {
            auto r = number_of(item, "rotation");
            // Stops at the first quarter turn, since a second one in the list would swap the sides
            // back. Entries without a usable rotation are passed over.
            if (r && quarter_turn(*r)) {
              std::swap(probe.width, probe.height);
              break;
            }
          }
        }
        candidate(s);
        probe.has_video = true;
      } else if (kind == "audio") {
        candidate(s);
        probe.has_audio = true;
      }
    }
  }
  if (!probe.has_video && !probe.has_audio) return make_unexpected(std::string("no audio or video stream"));

  std::optional<double> format_duration;
  if (doc.is_object()) {
    auto f = doc.find("format");
    if (f != doc.end()) format_duration = number_of(*f, "duration");
  }
  // The container's value is used only when finite and above zero; "inf", "0" or a missing one
  // falls back to the longest stream.
  probe.duration =
      format_duration && std::isfinite(*format_duration) && *format_duration > 0 ? *format_duration : longest;
  return probe;
}

Expected<MediaProbe, std::string> probe_media_file(const std::filesystem::path& ffprobe,
                                                   const std::filesystem::path& file,
                                                   std::chrono::milliseconds time_limit) {
  rt::SpawnOptions opts;
  opts.program = ffprobe.string();
  opts.args = {"-v", "error"};
  for (auto& a : source_format_args()) opts.args.push_back(std::move(a));
  // These are the fields the parser reads. One added to the parser has to be requested here too,
  // or it will never appear in the output.
  opts.args.insert(opts.args.end(),
                   {"-print_format", "json", "-show_entries",
                    "format=duration:stream=codec_type,width,height,duration:stream_disposition=attached_pic:"
                    "stream_side_data=rotation",
                    "-i", file.string()});
  opts.in = rt::Stdio::Null;
  auto run = rt::run_captured(opts, time_limit);
  if (!run) return make_unexpected("ffprobe could not start: " + run.error());
  // Tested before the exit status, so that the text names the time limit. Whole seconds are shown:
  // 1,500 ms reads as 1 s.
  if (run->timed_out) {
    return make_unexpected("ffprobe timed out after " + std::to_string(time_limit.count() / 1000) + " s");
  }
  if (!run->status.success()) {
    std::string err = without_source_whitelist(rt::utf8_lossy(run->err));
    // Trimmed before it is cut, so that surrounding blanks don't use up the 300 characters.
    return make_unexpected("ffprobe failed: " + rt::first_chars(rt::trim_unicode_whitespace(err), kProbeErrorChars));
  }
  return parse_probe_output(rt::utf8_lossy(run->out));
}

}  // namespace nuvra::native_media
