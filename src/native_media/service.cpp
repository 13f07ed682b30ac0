/*
 * Creates the media service on first use and sets the rules by which cache files are named, found,
 * stored and cleared away. A media URL is reduced to a normal form and hashed to a key, and the
 * path functions turn that key into a place in one of four folders below the root. Set-up makes
 * the folders, clears what an earlier run left, loads the settings and starts maintenance before
 * it stores the service in the shared slot, where later calls find it. Files still being written
 * are known by their suffix, which is what the sweeps at start and end go by.
 */
#include "native_media/service.h"

#include <blake3.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "framework/app.h"
#include "native_media/eviction.h"
#include "runtime/text.h"

namespace nuvra::native_media {

namespace fs = std::filesystem;

// Holds the app weakly, so the service does not keep it alive.
MediaService::MediaService(std::weak_ptr<fw::App> app_, fs::path root_, fs::path config_path_, Settings settings_)
    : app(std::move(app_)), root(std::move(root_)), config_path(std::move(config_path_)), settings(settings_) {}

fw::CommandError cache_folder_error() {
  return fw::CommandError::make("io", "the media cache folder could not be created");
}

// The slot stays locked from the check to the store, so two first callers cannot both build a
// service. An error on the way leaves the slot empty, and the next call tries again from the
// start.
Expected<std::shared_ptr<MediaService>, fw::CommandError> native_media_state_in(
    NativeMediaState& state, std::weak_ptr<fw::App> app,
    const std::function<Expected<fs::path, std::string>()>& cache_dir,
    const std::function<Expected<fs::path, std::string>()>& config_dir) {
  auto slot = state.slot.lock();
  if (!slot) return make_unexpected(fw::CommandError::make("io", "media service unavailable"));
  if (**slot) return **slot;
  auto cache = cache_dir();
  if (!cache) return make_unexpected(fw::CommandError::make("io", "no cache directory"));
  auto config = config_dir();
  if (!config) return make_unexpected(fw::CommandError::make("io", "no config directory"));
  const fs::path root = *cache / kCacheFolderName;
  for (const char* folder : {"proxy", "analysis", "image", "work"}) {
    std::error_code ec;
    fs::create_directories(root / folder, ec);
    // A folder that already exists is no error, so a second run passes. The extra test makes sure
    // that a directory stands at that name.
    if (ec || !fs::is_directory(root / folder, ec)) return make_unexpected(cache_folder_error());
  }
  // What an earlier run left unfinished (a crash, a kill) is no result.
  reset_work_dir(root);
  // Both sweeps come before the service is handed out, so they cannot hit files of work begun
  // through it.
  remove_temporary_files(root);
  const fs::path config_path = *config / kSettingsFileName;
  auto service =
      std::make_shared<MediaService>(std::move(app), root, config_path, load_native_media_settings(config_path));
  // Runs once per stored service, because later calls return at the check of the slot.
  start_cache_maintenance(service);
  **slot = service;
  return service;
}

void end_native_media(NativeMediaState& state) {
  auto slot = state.slot.lock();
  // Without a stored service nothing is touched. The work folder is left alone here and is emptied
  // at the next start.
  if (slot && **slot) remove_temporary_files((**slot)->root);
}

Expected<std::shared_ptr<MediaService>, fw::CommandError> native_media_state(fw::App& app) {
  auto state = app.state().get<NativeMediaState>();
  if (!state) return make_unexpected(fw::CommandError::make("io", "media service unavailable"));
  // The folder lookups are passed as functions, so they run only when a service has to be built.
  return native_media_state_in(
      *state, app.weak_from_this(), [&app] { return app.app_cache_dir(); }, [&app] { return app.app_config_dir(); });
}

// ---- media keys

std::string normalise_media_url(const url::Url& u) {
  std::string out = u.scheme + "://" + rt::ascii_lowercase(u.host);
  // The parser already drops a port equal to the scheme's default.
  if (u.port && u.port != url::default_port(u.scheme)) out += ":" + std::to_string(*u.port);
  out += u.path;
  return out;
}

std::string blake3_hex(std::string_view bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, BLAKE3_OUT_LEN);
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(2 * BLAKE3_OUT_LEN);
  for (auto b : out) {
    // High half first: the byte 0xa7 becomes "a7". 32 bytes give 64 lowercase digits, the form
    // is_media_key accepts.
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

std::string media_cache_key(const url::Url& u) { return blake3_hex(normalise_media_url(u)); }

// Neither a dot nor a separator can pass, so an accepted key is always a single plain file name
// part.
bool is_media_key(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ---- paths

fs::path proxy_path(const fs::path& root, std::string_view key) { return root / "proxy" / (std::string(key) + ".mp4"); }
// Like the other path functions, pastes the key in as it is; text that did not come from
// media_cache_key needs is_media_key first.
fs::path analysis_json_path(const fs::path& root, std::string_view key) {
  return root / "analysis" / (std::string(key) + ".json");
}
fs::path sprite_path(const fs::path& root, std::string_view key) {
  return root / "analysis" / (std::string(key) + ".jpg");
}
fs::path peaks_path(const fs::path& root, std::string_view key) {
  return root / "analysis" / (std::string(key) + ".peaks");
}
// The edge is written in decimal without padding, as in key + "-2048.jpg", so each size and format
// has its own file.
fs::path display_copy_path(const fs::path& root, std::string_view key, std::uint32_t edge, std::string_view ext) {
  return root / "image" / (std::string(key) + "-" + std::to_string(edge) + "." + std::string(ext));
}
fs::path work_path(const fs::path& root, std::string_view key) { return root / "work" / (std::string(key) + ".src"); }

// Appends to the name and keeps the old extension: "x.mp4" becomes "x.mp4.part" in the same
// folder, which is_temporary_name recognises.
fs::path part_path(const fs::path& p) {
  fs::path out = p;
  out += ".part";
  return out;
}

// A failed flush or close keeps its own message; a failure at another step gets the prefix about
// storing.
Expected<void, std::string> commit_part_file(files::PartFile& part) {
  auto c = part.commit();
  if (c) return c;
  // Flushing and closing finish the write; the rest stores it.
  const auto step = part.failed_step();
  if (step == files::PartFile::Step::flush || step == files::PartFile::Step::close) return c;
  return make_unexpected("could not store the result: " + c.error());
}

Expected<void, std::string> commit_part_file(const fs::path& part, const fs::path& final_path) {
  // Only the file name of the part is handed on, together with the final path; the folder in the
  // part's path is not used.
  auto adopted = files::adopt_part_file(final_path, part.filename().native());
  Expected<void, std::string> c = adopted ? adopted->commit() : make_unexpected(adopted.error());
  if (!c) return make_unexpected("could not store the result: " + c.error());
  return {};
}

Expected<rt::CheckedFile, rt::OpenError> open_cache_file(const fs::path& root, const fs::path& file,
                                                         std::uint64_t max_size, bool cached_only) {
  // Compares path text without touching the disk. Below "/r", "/r/proxy/k.mp4" gives
  // "proxy/k.mp4", while "/x" gives "../x" and is refused as outside.
  const fs::path rel = file.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return make_unexpected(rt::OpenError{rt::OpenError::Kind::outside});
  return rt::open_checked(root, rel, {max_size, rt::Links::refuse, cached_only});
}

// Turns a cache file back into its public name: "/r/analysis/k.jpg" below "/r" becomes
// "thumbs/k.jpg". Whole path parts are compared, so "/r2" does not count as below "/r".
std::optional<std::string> cache_path_to_key(const fs::path& root, const fs::path& p) {
  auto i = p.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;  // a trailing separator of root
    if (i == p.end() || *i != part) return std::nullopt;
    ++i;
  }
  std::vector<std::string> rest;
  for (; i != p.end(); ++i) rest.push_back(i->string());
  // Exactly a folder and a name must remain. A trailing separator leaves an empty last part, which
  // is refused.
  if (rest.size() != 2 || rest[0].empty() || rest[1].empty()) return std::nullopt;
  if (!rt::is_valid_utf8(rest[0]) || !rt::is_valid_utf8(rest[1])) return std::nullopt;
  std::string folder = rest[0];
  if (folder == "analysis") {
    folder = "thumbs";
  } else if (folder != "proxy" && folder != "image") {
    // Files in "work" have no public name, nor has anything else outside the three served folders.
    return std::nullopt;
  }
  return folder + "/" + rest[1];
}

void reset_work_dir(const fs::path& root) {
  std::error_code ec;
  // Errors are dropped: what cannot be removed stays, and set-up goes on.
  fs::remove_all(root / "work", ec);
  fs::create_directories(root / "work", ec);
}

bool is_temporary_name(std::string_view name) { return name.ends_with(".part") || name.ends_with(".tmp"); }

void remove_temporary_files(const fs::path& root) {
  for (const char* folder : {"proxy", "analysis", "image"}) {
    DIR* d = ::opendir((root / folder).c_str());
    // A folder that is missing or cannot be opened is skipped, and the others are still swept.
    if (!d) continue;
    // Names are copied out first, because the next readdir may overwrite the entry and removing
    // while reading could disturb the listing.
    std::vector<std::string> names;
    while (const dirent* ent = ::readdir(d)) {
      if (is_temporary_name(ent->d_name)) names.emplace_back(ent->d_name);
    }
    // Removed by name in the folder read: a link goes itself, never its target.
    for (const auto& name : names) ::unlinkat(::dirfd(d), name.c_str(), 0);
    ::closedir(d);
  }
}

}  // namespace nuvra::native_media
