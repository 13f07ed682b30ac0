// The image byte cache: remote image bytes kept as downloaded in the folder
// "media-cache" of the application cache folder, one file per cache key,
// bounded to 1 GiB by a trim that runs once per 64 stores.
#pragma once

#ifndef NUVRA_BUILDING_NATIVE_MEDIA
#error "native_media/image_cache.h is private to nuvra_native_media"
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/url/url.h"

namespace nuvra::native_media {

inline constexpr const char* kImageCacheFolder = "media-cache";
inline constexpr std::uint64_t kImageCacheLimit = 1073741824;   // 1 GiB over the ".img" files
inline constexpr std::uint64_t kImageDownloadLimit = 33554432;  // 32 MiB per image
inline constexpr std::uint32_t kStoresPerTrim = 64;

// scheme "://" host path: port, query and fragment left out.
std::string image_cache_key(const url::Url& u);

// Two FNV-1a 64-bit hashes of the key (the usual basis, then its halves
// swapped) in 32 lowercase hex digits, then ".img".
std::string image_cache_file_name(std::string_view key);

struct CachedImageFile {
  std::chrono::nanoseconds modified{0};  // since the epoch
  std::uint64_t size = 0;
  std::filesystem::path path;
};

// The entries of a folder listing whose extension is exactly "img" (a name
// that is only ".img" does not count) and whose own metadata can be read (a
// link's, not its target's), in listing order. Others are skipped.
std::vector<CachedImageFile> list_image_cache_files(const std::filesystem::path& folder);

// Deletes the oldest ".img" files until they add up to at most `limit` bytes.
// Every failure is skipped.
void trim_media_cache_dir(const std::filesystem::path& folder, std::uint64_t limit = kImageCacheLimit);

// Counts one successful store; true for the 64th, 128th, … of the run, when
// a trim is due.
bool count_image_store();

}  // namespace nuvra::native_media
