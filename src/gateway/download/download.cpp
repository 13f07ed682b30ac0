#include "gateway/download/download.h"

#include <functional>
#include <vector>

#include "gateway/download/guarded_download.h"
#include "local_files/io/part_file.h"

namespace nuvra::gateway {

namespace {

DownloadError failed(fw::CommandError e) {
  std::string text = "download failed: " + e.message;
  return DownloadError{std::move(e), std::move(text)};
}

DownloadError system_failure(std::string text) { return DownloadError{fw::CommandError::make("io", text), text}; }

DownloadError write_failure() { return failed(fw::CommandError::make("io", "could not write the file")); }

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Expected<void, DownloadError> download_into(
    std::string_view url, const UrlPolicy& policy,
    const std::function<Expected<local_files::PartFile, std::string>()>& create_part,
    std::optional<rt::CancelToken> cancel) {
  auto response =
      get_checked(http::policy_http_client(), policy, url, kDownloadLimit, accept_any_content_type, std::move(cancel));
  if (!response) return make_unexpected(failed(response.error()));

  auto part = create_part();
  if (!part) return make_unexpected(system_failure(part.error()));
  // From here on, returning drops `part`, which removes the part file.

  std::vector<std::uint8_t> buffer;
  buffer.reserve(kDownloadBuffer);
  std::uint64_t total = 0;
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) return make_unexpected(failed(classify_request_error(chunk.error())));
    if (!*chunk) break;
    const std::string& data = **chunk;
    total += data.size();
    if (total > kDownloadLimit) return make_unexpected(failed(too_large_error(kDownloadLimit)));
    if (data.size() <= kDownloadBuffer - buffer.size()) {
      buffer.insert(buffer.end(), data.begin(), data.end());
      continue;
    }
    if (!buffer.empty()) {
      if (!part->write(buffer)) return make_unexpected(write_failure());
      buffer.clear();
    }
    if (data.size() >= kDownloadBuffer) {
      if (!part->write(bytes_of(data))) return make_unexpected(write_failure());
    } else {
      buffer.insert(buffer.end(), data.begin(), data.end());
    }
  }
  if (!buffer.empty()) {
    if (auto w = part->write(buffer); !w) return make_unexpected(system_failure(w.error()));
  }
  if (auto c = part->commit(); !c) return make_unexpected(system_failure(c.error()));
  return {};
}

}  // namespace

Expected<void, DownloadError> download_to_file(std::string_view url, const UrlPolicy& policy,
                                               const std::filesystem::path& target,
                                               std::optional<rt::CancelToken> cancel) {
  return download_into(
      url, policy, [&] { return local_files::create_temp_part_file(target); }, std::move(cancel));
}

Expected<void, DownloadError> download_to_file(std::string_view url, const UrlPolicy& policy,
                                               const local_files::OpenFolder& folder, const std::string& name,
                                               std::optional<rt::CancelToken> cancel) {
  return download_into(
      url, policy, [&] { return local_files::create_temp_part_file(folder, name); }, std::move(cancel));
}

}  // namespace nuvra::gateway
