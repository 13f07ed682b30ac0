// Media cache eviction: the cache is counted by media key and whole items go,
// least recently used first, until it fits; an item requested in this run is
// never deleted. Use is recorded as the files' modification time.
#pragma once

#ifndef NUVRA_BUILDING_NATIVE_MEDIA
#error "native_media/eviction.h is private to nuvra_native_media"
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "runtime/fd.h"

namespace nuvra::native_media {

class MediaService;

struct KeyUsage {
  std::string key;
  std::uint64_t bytes = 0;
  std::chrono::nanoseconds newest{0};  // since the Unix epoch
  std::vector<std::filesystem::path> files;
};

struct EvictionResult {
  std::uint64_t evicted_keys = 0;
  std::uint64_t remaining_bytes = 0;
};

// "proxy", "analysis" and "image" under root, in scan order.
std::vector<KeyUsage> scan_cache_usage(const std::filesystem::path& root);
std::uint64_t total_bytes(const std::vector<KeyUsage>& usage);
// Every key of the entry table and every key a first request is rebuilding;
// empty when the lock's holder failed.
std::unordered_set<std::string> collect_keys_in_use(MediaService& service);
// With `live`, each key is checked against its entry table again just before
// its files go, under the table's lock, so an item requested during the run
// keeps its files.
EvictionResult evict_cache_to_limit(const std::filesystem::path& root, std::uint64_t limit,
                                    const std::unordered_set<std::string>& in_use, MediaService* live = nullptr);
// Evicts down to the current maxCacheBytes.
EvictionResult run_cache_maintenance(MediaService& service);
// run_cache_maintenance on the blocking pool, not awaited.
void start_cache_maintenance(std::shared_ptr<MediaService> service);
// Limit 0 (native_media_clear); runs on the calling thread.
EvictionResult clear_cache(MediaService& service);
// Sets the modification time of an open file to now.
void touch_file(const rt::Fd& file);
// The same for a file of the cache at `root` (open_cache_file): only a
// regular file below the root, through no link; anything else is left alone.
void touch_cache_file(const std::filesystem::path& root, const std::filesystem::path& file);

}  // namespace nuvra::native_media
