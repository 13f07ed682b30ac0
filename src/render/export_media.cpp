#include "render/export_media.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string_view>
#include <system_error>

#include "render/export_media_testing.h"
#include "runtime/fd.h"

namespace nuvra::render {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJobPrefix = "render-";
constexpr std::string_view kGoneSuffix = ".gone";

// The folders of the exports under way, each with the descriptor that holds
// its lock: another instance starting up leaves a held folder alone.
struct LiveFolders {
  std::mutex mu;
  std::map<fs::path, rt::Fd> held;
  bool ended = false;
};

LiveFolders& live_folders() {
  static auto* live = new LiveFolders;  // never destroyed: export threads may run during exit
  return *live;
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "render-<digits>", or ".render-<digits>.gone" for one on its way out: the
// only names the program makes there, so the only ones it removes.
bool is_job_folder_name(std::string_view name) {
  if (name.starts_with('.') && name.ends_with(kGoneSuffix)) {
    name.remove_prefix(1);
    name.remove_suffix(kGoneSuffix.size());
  }
  return name.starts_with(kJobPrefix) && all_digits(name.substr(kJobPrefix.size()));
}

// Moves the folder out of its name first, so that a download still under way
// can create nothing more in it, then removes it.
void discard(const fs::path& folder) {
  std::error_code ec;
  fs::path target = folder;
  const std::string name = folder.filename().string();
  if (!name.starts_with('.')) {
    fs::path gone = folder.parent_path() / ("." + name + std::string(kGoneSuffix));
    fs::rename(folder, gone, ec);
    if (!ec) target = std::move(gone);
  }
  // A file created as the folder moved may be missed by the first pass.
  for (int pass = 0; pass < 3 && fs::symlink_status(target, ec).type() == fs::file_type::directory; ++pass) {
    fs::remove_all(target, ec);
  }
}

// The folder's descriptor with its lock taken; an empty one when another
// process holds the lock (or the folder cannot be opened as one).
rt::Fd lock_folder(const fs::path& folder) {
  rt::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fd;
  if (rt::retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) return rt::Fd();
  return fd;
}

}  // namespace

bool make_media_folder(const fs::path& folder) {
  auto& live = live_folders();
  std::lock_guard lk(live.mu);
  if (live.ended) return false;
  if (::mkdir(folder.c_str(), 0700) != 0) return false;
  live.held.insert_or_assign(folder, lock_folder(folder));
  return true;
}

void remove_media_folder(const fs::path& folder) {
  auto& live = live_folders();
  std::lock_guard lk(live.mu);
  discard(folder);
  live.held.erase(folder);
}

void end_export_media() {
  auto& live = live_folders();
  std::lock_guard lk(live.mu);
  live.ended = true;
  for (const auto& [folder, fd] : live.held) discard(folder);
  live.held.clear();
}

void remove_leftover_export_media(const Expected<fs::path, std::string>& cache) {
  if (!cache) return;
  std::error_code ec;
  fs::directory_iterator it(*cache / "render-assets", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (!is_job_folder_name(p.filename().string())) continue;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::directory) continue;
    // Held: an export of an instance that is running.
    if (auto held = lock_folder(p)) discard(p);
  }
}

void allow_export_media_again_for_tests() {
  auto& live = live_folders();
  std::lock_guard lk(live.mu);
  live.ended = false;
}

}  // namespace nuvra::render
