/*
 * Turns settings text into a Settings value and back, keeps it in a file and puts changes in force
 * in a running service. Loading passes the text through the strict JSON reader, the field readers
 * and the clamp, and any failure ends in the defaults. Storing clamps first, writes the file,
 * replaces the guarded copy and then cancels proxies if they were just turned off. The file goes
 * first, so a failed write changes nothing in memory.
 */
#include "native_media/settings.h"

#include <cstdint>
#include <span>

#include "base/files/part_file.h"
#include "framework/command_args.h"
#include "native_media/service.h"
#include "native_media/strict_json.h"
#include "runtime/fd.h"
#include "runtime/json_reader.h"

namespace nuvra::native_media {

namespace {

Expected<void, std::string> read_field(const fw::Json& v, bool& out) {
  if (!v.is_boolean()) return make_unexpected(fw::invalid_type_text(v, "a boolean"));
  out = v.get<bool>();
  return {};
}

Expected<void, std::string> read_field(const fw::Json& v, std::uint64_t& out) {
  auto n = fw::read_unsigned(v, UINT64_MAX, "u64");
  if (!n) return make_unexpected(n.error());
  out = *n;
  return {};
}

}  // namespace

Expected<Settings, std::string> parse_settings_json(const fw::Json& value) {
  Settings s;
  if (value.is_object()) {
    for (const auto& [k, v] : value.items()) {
      // Starts out as success, so a name that matches neither field is passed over.
      Expected<void, std::string> r;
      if (k == "proxiesEnabled") r = read_field(v, s.proxiesEnabled);
      if (k == "maxCacheBytes") r = read_field(v, s.maxCacheBytes);
      if (!r) return make_unexpected(r.error());
    }
    return s;
  }
  if (value.is_array()) {
    // Shorter arrays are fine, as fields without a value keep their defaults; three values give
    // "invalid length 3, ...".
    if (value.size() > 2) {
      return make_unexpected("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    }
    if (value.size() > 0) {
      if (auto r = read_field(value[0], s.proxiesEnabled); !r) return make_unexpected(r.error());
    }
    if (value.size() > 1) {
      if (auto r = read_field(value[1], s.maxCacheBytes); !r) return make_unexpected(r.error());
    }
    return s;
  }
  return make_unexpected(fw::invalid_type_text(value, "struct Settings"));
}

std::optional<Settings> parse_settings_text(std::string_view text) {
  auto v = parse_strict_json(text);
  if (!v) return std::nullopt;
  auto s = parse_settings_json(*v);
  if (!s) return std::nullopt;
  return *s;
}

Settings clamp_settings(Settings s) {
  if (s.maxCacheBytes <= kMinCacheBytes) s.maxCacheBytes = kMinCacheBytes;
  if (s.maxCacheBytes >= kMaxCacheBytes) s.maxCacheBytes = kMaxCacheBytes;
  return s;
}

Settings load_native_media_settings(const std::filesystem::path& file) {
  // The user may keep the file elsewhere and link it here; only a regular
  // file the JSON reader would read counts.
  auto text = rt::read_checked(file, {rt::kJsonMaxBytes, rt::Links::follow});
  // A missing file, one over the size limit and one that is not a regular file all end here.
  if (!text) return clamp_settings({});
  auto s = parse_settings_text(*text);
  return clamp_settings(s.value_or(Settings{}));
}

fw::Json serialize_media_settings(const Settings& s) {
  fw::Json j = fw::Json::object();
  j["proxiesEnabled"] = s.proxiesEnabled;
  j["maxCacheBytes"] = s.maxCacheBytes;
  return j;
}

std::string settings_file_text(const Settings& s) { return serialize_media_settings(s).dump(2); }

Expected<void, std::string> write_settings_file(const std::filesystem::path& file, const Settings& s) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return make_unexpected(ec.message());
  // The temporary file is a sibling of the final one, because a rename cannot cross file systems:
  // native-media.json gives native-media.tmp.
  auto tmp = file.filename();
  tmp.replace_extension("tmp");
  auto part = files::create_named_part_file(file, tmp.native());
  if (!part) return make_unexpected(part.error());
  const std::string text = settings_file_text(s);
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  // Returning before the commit leaves the settings file as it was.
  if (auto w = part->write(std::span(p, text.size())); !w) return w;
  return part->commit();
}

Expected<Settings, fw::CommandError> store_native_media_settings(MediaService& service, Settings next) {
  next = clamp_settings(next);
  if (auto w = write_settings_file(service.config_path, next); !w) {
    return make_unexpected(fw::CommandError::make("io", "settings could not be saved: " + w.error()));
  }
  bool turned_off = false;
  {
    auto g = service.settings.lock();
    if (!g) return make_unexpected(fw::CommandError::make("io", "settings unavailable"));
    // Compared before the old value is overwritten and under the same lock, so of two stores at
    // once only one sees the change to off.
    turned_off = (*g)->proxiesEnabled && !next.proxiesEnabled;
    **g = next;
  }
  // Never under the settings lock: the two locks are not held together.
  if (turned_off) {
    // A failed lock is passed over here, since the new settings are already stored and in force.
    if (auto g = service.entries.lock()) {
      for (auto& [key, e] : **g) {
        // Every entry loses its wish, but only queued or running proxies are told to stop.
        e.proxy_wanted = false;
        if (e.proxy.is(MediaWorkState::Kind::Queued) || e.proxy.is(MediaWorkState::Kind::Running)) {
          e.cancel->store(true);
        }
      }
    }
  }
  return next;
}

Settings read_native_media_settings(MediaService& service) {
  auto g = service.settings.lock();
  // A failed lock gives the plain defaults, whatever the file says.
  if (!g) return Settings{};
  return **g;
}

}  // namespace nuvra::native_media
