#include "framework/app.h"
#include "native_media/commands.h"
#include "native_media/peaks.h"
#include "native_media/service.h"
#include "runtime/runtime.h"

namespace nuvra::native_media {

namespace {

// The whole file in one buffer of its own size: the answer is the only copy.
std::optional<fw::Bytes> read_peaks_file(const std::filesystem::path& root, const std::string& key) {
  auto file = open_cache_file(root, peaks_path(root, key), kMaxPeaksFileBytes);
  if (!file) return std::nullopt;
  fw::Bytes b(static_cast<std::size_t>(file->size));
  auto got = rt::read_full(file->fd.get(), b);
  if (!got || *got < b.size()) return std::nullopt;  // cut short while it was read
  return b;
}

}  // namespace

rt::Task<void> native_media_peaks(fw::CommandCall& call) {
  const std::string key = call.text("key");
  if (!is_media_key(key)) co_return call.reject(fw::CommandError::make("invalid_key", "not a media key"));
  auto service = native_media_state(call.app());
  if (!service) co_return call.reject(service.error());
  std::optional<fw::Bytes> bytes;
  try {
    bytes = co_await rt::blocking([root = (*service)->root, key] { return read_peaks_file(root, key); });
  } catch (...) {
  }
  if (!bytes) co_return call.reject(fw::CommandError::make("not_found", "no peaks for this media"));
  call.resolve_bytes(std::move(*bytes));
}

}  // namespace nuvra::native_media
