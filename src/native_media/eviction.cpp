/*
 * Measures the cache folders by media key and deletes whole items, oldest use first, until the
 * total fits a limit. Maintenance and clearing both collect the keys in use and pass them to
 * evict_cache_to_limit, differing only in the limit. The touch functions supply the other half:
 * they renew the modification times by which the scan ranks items.
 */
#include "native_media/eviction.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "native_media/service.h"
#include "runtime/runtime.h"
#include "runtime/text.h"

namespace nuvra::native_media {

namespace fs = std::filesystem;

namespace {

// A cached item's file: a part file still being written is none.
bool names_key(std::string_view name) {
  // The first 64 characters must be the key; whatever follows is free, so one item can own files
  // with different endings.
  return name.size() >= 64 && is_media_key(name.substr(0, 64)) && rt::is_valid_utf8(name) && !is_temporary_name(name);
}

void delete_files(const KeyUsage& u) {
  for (const auto& f : u.files) ::unlink(f.c_str());
}

}  // namespace

std::vector<KeyUsage> scan_cache_usage(const fs::path& root) {
  std::vector<KeyUsage> out;
  std::unordered_map<std::string, std::size_t> index;
  for (const char* folder : {"proxy", "analysis", "image"}) {
    const fs::path dir = root / folder;
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    const int dfd = ::dirfd(d);
    while (true) {
      errno = 0;
      dirent* ent = ::readdir(d);
      if (!ent) break;  // the end, or an error that ends this folder
      std::string_view name(ent->d_name);
      if (name == "." || name == ".." || !names_key(name)) continue;
      struct stat st {};
      // A link is examined itself and not followed, so links and folders are neither counted nor
      // deleted.
      if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      std::string key(name.substr(0, 64));
      // The index stores positions, not pointers, because out may reallocate as it grows. Files of
      // one key from different folders thus add up in one record.
      auto [it, fresh] = index.try_emplace(key, out.size());
      if (fresh) out.push_back(KeyUsage{key, 0, std::chrono::nanoseconds{0}, {}});
      KeyUsage& u = out[it->second];
      u.bytes += std::uint64_t(st.st_size);
      const std::chrono::nanoseconds mtime{std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
      // An item is as recent as its newest file, so touching one file protects them all.
      if (mtime >= u.newest) u.newest = mtime;
      u.files.push_back(dir / std::string(name));
    }
    ::closedir(d);
  }
  return out;
}

std::uint64_t total_bytes(const std::vector<KeyUsage>& usage) {
  std::uint64_t t = 0;
  for (const auto& u : usage) t += u.bytes;
  return t;
}

std::unordered_set<std::string> collect_keys_in_use(MediaService& service) {
  std::unordered_set<std::string> keys;
  auto g = service.entries.lock();
  if (!g) return keys;
  for (const auto& [k, e] : **g) keys.insert(k);
  // rebuilding is read while the entries lock is still held, so both sets belong to the same
  // moment.
  for (const auto& [k, n] : service.rebuilding) keys.insert(k);
  return keys;
}

EvictionResult evict_cache_to_limit(const fs::path& root, std::uint64_t limit,
                                    const std::unordered_set<std::string>& in_use, MediaService* live) {
  auto usage = scan_cache_usage(root);
  std::uint64_t total = total_bytes(usage);
  // These point into usage, which must not change until the loop is done.
  std::vector<const KeyUsage*> candidates;
  for (const auto& u : usage) {
    if (!in_use.count(u.key)) candidates.push_back(&u);
  }
  // Items of equal age stay in scan order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const KeyUsage* a, const KeyUsage* b) { return a->newest < b->newest; });
  EvictionResult r;
  for (const KeyUsage* u : candidates) {
    // The total includes items in use, so it can stay above the limit when the candidates run out.
    // With sizes 40, 30 and 50 from oldest to newest and a limit of 60, 120 falls to 80 and then
    // 50, and the third item stays.
    if (total <= limit) break;
    if (live) {
      // Checked again under the table's lock, and deleted while it is held:
      // a first request for the item either marked it before (the item is
      // kept) or reads its files after they are gone.
      auto g = live->entries.lock();
      if (g && ((*g)->count(u->key) || live->rebuilding.count(u->key))) continue;
      delete_files(*u);
    } else {
      delete_files(*u);
    }
    // Guards the unsigned subtraction against wrapping.
    total = total > u->bytes ? total - u->bytes : 0;
    ++r.evicted_keys;
  }
  r.remaining_bytes = total;
  return r;
}

EvictionResult run_cache_maintenance(MediaService& service) {
  const Settings s = read_native_media_settings(service);
  return evict_cache_to_limit(service.root, s.maxCacheBytes, collect_keys_in_use(service), &service);
}

void start_cache_maintenance(std::shared_ptr<MediaService> service) {
  // The task owns a reference, so the service outlives the run even if the caller drops its own.
  rt::Runtime::instance().spawn_blocking([service = std::move(service)] { run_cache_maintenance(*service); });
}

EvictionResult clear_cache(MediaService& service) {
  return evict_cache_to_limit(service.root, 0, collect_keys_in_use(service), &service);
}

void touch_file(const rt::Fd& file) {
  // The first slot is the access time, left as it is; only the modification time records use.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  ::futimens(file.get(), times);
}

void touch_cache_file(const fs::path& root, const fs::path& file) {
  if (auto f = open_cache_file(root, file)) touch_file(f->fd);
}

}  // namespace nuvra::native_media
