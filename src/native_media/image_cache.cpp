/*
 * Maps image URLs to cache file names and keeps the cache folder within a byte limit. A URL
 * becomes a key and the key a fixed-length name, while a trim lists the folder afresh, adds up the
 * sizes and deletes by age. No index is kept in memory, so the folder is the only record of what
 * is cached. The one shared state is a process-wide store counter that tells the caller when a
 * trim is due.
 */
#include "native_media/image_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <system_error>

namespace nuvra::native_media {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t basis) {
  std::uint64_t h = basis;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

std::atomic<std::uint32_t> g_stores{0};

}  // namespace

std::string image_cache_key(const url::Url& u) { return u.scheme + "://" + u.host + u.path; }

std::string image_cache_file_name(std::string_view key) {
  // 32 hex digits, four characters of ".img" and the terminating null make 37.
  char name[37];
  std::snprintf(name, sizeof name, "%016llx%016llx.img",
                static_cast<unsigned long long>(fnv1a(key, 0xcbf29ce484222325ULL)),
                static_cast<unsigned long long>(fnv1a(key, 0x84222325cbf29ce4ULL)));
  return name;
}

std::vector<CachedImageFile> list_image_cache_files(const fs::path& folder) {
  std::vector<CachedImageFile> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  while (!ec && it != end) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "img") == 0) {
      // The entry's own metadata: a link counts as itself, never as what it
      // leads to outside the folder.
      struct stat st {};
      if (::lstat(p.c_str(), &st) == 0) {
        const std::chrono::nanoseconds modified{std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
        files.push_back({modified, std::uint64_t(st.st_size), p});
      }
    }
    // An error here ends the loop, and the entries found so far are still returned.
    it.increment(ec);
  }
  return files;
}

void trim_media_cache_dir(const fs::path& folder, std::uint64_t limit) {
  auto files = list_image_cache_files(folder);
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  if (total <= limit) return;
  std::stable_sort(files.begin(), files.end(),
                   [](const CachedImageFile& a, const CachedImageFile& b) { return a.modified < b.modified; });
  for (const auto& f : files) {
    if (total <= limit) break;
    std::error_code ec;
    // Only a deletion that really happened lowers the total, so a file that cannot be removed
    // makes the loop go on to the next oldest.
    if (fs::remove(f.path, ec) && !ec) total -= std::min(total, f.size);
  }
}

bool count_image_store() {
  // fetch_add gives the count before this store: the 64th call sees 63, and 63 % 64 is 63. Relaxed
  // order is enough, as the counter guards no other data.
  return g_stores.fetch_add(1, std::memory_order_relaxed) % kStoresPerTrim == kStoresPerTrim - 1;
}

}  // namespace nuvra::native_media
