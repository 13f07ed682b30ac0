// The native media service: created on the first native media call of a run
// in NativeMediaState, it owns the editor's media cache (proxies, analysis
// records, sprites, peaks, display copies, the work folder), the settings
// and the table of media entries. Also: media keys, every cache path and the
// temporary-file rule of the passes.
#pragma once

#ifndef NUVRA_BUILDING_NATIVE_MEDIA
#error "native_media/service.h is private to nuvra_native_media"
#endif

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/files/part_file.h"
#include "base/url/url.h"
#include "framework/command_error.h"
#include "framework/json.h"
#include "native_media/entries.h"
#include "native_media/settings.h"
#include "native_media/state.h"
#include "runtime/expected.h"
#include "runtime/fd.h"
#include "runtime/guarded.h"
#include "runtime/semaphore.h"

namespace nuvra::fw {
class App;
}

namespace nuvra::native_media {

inline constexpr const char* kCacheFolderName = "editor-media";

// ---- the service ---------------------------------------------------------------

class MediaService {
 public:
  MediaService(std::weak_ptr<fw::App> app, std::filesystem::path root, std::filesystem::path config_path,
               Settings settings);

  std::weak_ptr<fw::App> app;
  std::filesystem::path root;         // <cache folder>/editor-media
  std::filesystem::path config_path;  // <config folder>/native-media.json
  rt::Guarded<Settings> settings;
  rt::Guarded<std::unordered_map<std::string, MediaEntry>> entries;
  // Keys whose first request is reading the item's files to build its entry,
  // with the number of such requests. Touched only with `entries` locked;
  // eviction and clearing leave these keys alone like those with an entry.
  std::unordered_map<std::string, unsigned> rebuilding;
  rt::Semaphore analysis_slots{2};
  rt::Semaphore proxy_slots{1};
  // The encoder order for proxies (indexes into kEncoderNames), computed on
  // first need by the proxy pass.
  rt::Guarded<std::optional<std::vector<std::size_t>>> preferred_encoders;
  // Called with every update the service announces, besides the app event
  // (for programs and tests without windows). Set before the service is used.
  std::function<void(const MediaEntry&)> on_update;
  // Tests: called by a first request between reading the item's files and
  // storing its entry, with no lock held.
  std::function<void(const std::string& key)> after_rebuild;
  // Tests: called by the scheduler as a pass starts, inside its failure rule.
  std::function<void(const std::string& key, bool analysis)> before_pass;
};

// The service of this run, created on first use: the cache folders made, the
// work folder emptied, the settings read, a maintenance pass started.
// Errors: io "media service unavailable", "no cache directory", "no config
// directory", "the media cache folder could not be created".
Expected<std::shared_ptr<MediaService>, fw::CommandError> native_media_state(fw::App& app);
// The same creation over explicit folders (the app's cache and config
// folders); `slot` is where the service lives.
Expected<std::shared_ptr<MediaService>, fw::CommandError> native_media_state_in(
    NativeMediaState& slot, std::weak_ptr<fw::App> app,
    const std::function<Expected<std::filesystem::path, std::string>()>& cache_dir,
    const std::function<Expected<std::filesystem::path, std::string>()>& config_dir);

// ---- media keys ------------------------------------------------------------------

// scheme "://" lower-cased host [":" non-default port] path; no query or fragment.
std::string normalise_media_url(const url::Url& u);
// BLAKE3 of the normalised URL, 64 lowercase hexadecimal characters.
std::string media_cache_key(const url::Url& u);
std::string blake3_hex(std::string_view bytes);
// Exactly 64 characters of 0-9 and a-f.
bool is_media_key(std::string_view s);

// ---- cache paths -----------------------------------------------------------------

std::filesystem::path proxy_path(const std::filesystem::path& root, std::string_view key);
std::filesystem::path analysis_json_path(const std::filesystem::path& root, std::string_view key);
std::filesystem::path sprite_path(const std::filesystem::path& root, std::string_view key);
std::filesystem::path peaks_path(const std::filesystem::path& root, std::string_view key);
// ext: "jpg" or "png".
std::filesystem::path display_copy_path(const std::filesystem::path& root, std::string_view key, std::uint32_t edge,
                                        std::string_view ext);
std::filesystem::path work_path(const std::filesystem::path& root, std::string_view key);

// The same folder, the file name followed by ".part".
std::filesystem::path part_path(const std::filesystem::path& p);
// Commits a pass's finished part file (files::create_named_part_file at its
// part_path): flushed, closed, renamed onto its final name. A failure of the
// move is "could not store the result: {error}", of the flush or the close
// the system's description.
Expected<void, std::string> commit_part_file(files::PartFile& part);
// The same for the part file a tool wrote by its path beside the final name
// (FFmpeg's outputs, the peaks file); every failure is "could not store the
// result: {error}".
Expected<void, std::string> commit_part_file(const std::filesystem::path& part,
                                             const std::filesystem::path& final_path);
// A file of the cache opened for reading beneath `root`, through no link
// (the cache puts its files in place by renaming them, never as links),
// and judged on its descriptor: a regular file of at most `max_size` bytes.
// `cached_only`: without waiting on the disk (rt::OpenRule).
Expected<rt::CheckedFile, rt::OpenError> open_cache_file(const std::filesystem::path& root,
                                                         const std::filesystem::path& file,
                                                         std::uint64_t max_size = UINT64_MAX, bool cached_only = false);
// The MediaPath of a cache file (thumbs/…, proxy/…, image/…), or nothing.
std::optional<std::string> cache_path_to_key(const std::filesystem::path& root, const std::filesystem::path& p);
// Empties the work folder (failures ignored).
void reset_work_dir(const std::filesystem::path& root);
// A temporary file of the cache: a pass's part file ("….part") or a display
// copy's twin ("….tmp"). Never a cached item: not counted, not served.
bool is_temporary_name(std::string_view name);
// Removes the temporary files of "proxy", "analysis" and "image" under
// `root`, whatever holds their names (a link goes itself, never its
// target); failures ignored.
void remove_temporary_files(const std::filesystem::path& root);
// io "the media cache folder could not be created".
fw::CommandError cache_folder_error();

}  // namespace nuvra::native_media
