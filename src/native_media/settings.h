// The native media settings: what "native-media.json" holds, how it is read
// and written, and how the service puts new settings in force.
#pragma once

#ifndef NUVRA_BUILDING_NATIVE_MEDIA
#error "native_media/settings.h is private to nuvra_native_media"
#endif

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/command_error.h"
#include "framework/json.h"
#include "runtime/expected.h"

namespace nuvra::native_media {

class MediaService;

inline constexpr std::uint64_t kDefaultMaxCacheBytes = 5'368'709'120ULL;  // 5 GiB
inline constexpr std::uint64_t kMinCacheBytes = 536'870'912ULL;           // 512 MiB
inline constexpr std::uint64_t kMaxCacheBytes = 536'870'912'000ULL;       // 500 GiB

struct Settings {
  bool proxiesEnabled = true;
  std::uint64_t maxCacheBytes = kDefaultMaxCacheBytes;
  bool operator==(const Settings&) const = default;
};

inline constexpr const char* kSettingsFileName = "native-media.json";

// The reader rules: an object (keys in any order, others ignored, none twice)
// or an array of at most two values in field order; anything but white space
// after it, or a mistyped value, makes the whole text unreadable.
std::optional<Settings> parse_settings_text(std::string_view text);
// The same rules for a value already read, whose names given twice reading
// has already refused or noted; the error is the argument reader's reason
// ("invalid type: string \"x\", expected struct Settings").
Expected<Settings, std::string> parse_settings_json(const fw::Json& value);
Settings clamp_settings(Settings s);
// Missing, unreadable or malformed: the defaults. Clamped. Never fails.
Settings load_native_media_settings(const std::filesystem::path& file);
// {"proxiesEnabled","maxCacheBytes"}, in this order.
fw::Json serialize_media_settings(const Settings& s);
// The file's pretty form: two-blank indent, no newline after "}".
std::string settings_file_text(const Settings& s);
// Creates the folder, writes "<stem>.tmp", fsyncs and renames it onto `file`;
// the system's description of the failure otherwise (the file unchanged).
Expected<void, std::string> write_settings_file(const std::filesystem::path& file, const Settings& s);

// Clamps, writes the file, then puts the settings in force; turning proxies
// off drops every entry's wish for a proxy and cancels the proxies queued or
// being made. Errors: io "settings could not be saved: {e}" (nothing
// changed), "settings unavailable". Answers the settings as stored.
Expected<Settings, fw::CommandError> store_native_media_settings(MediaService& service, Settings next);

// A copy of the settings in force; the defaults when the lock's holder failed.
Settings read_native_media_settings(MediaService& service);

}  // namespace nuvra::native_media
