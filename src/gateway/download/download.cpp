/*
 * Streams a checked HTTP response into a part file and commits it once the whole body has arrived.
 * The two download_to_file overloads differ only in how they create the part file, which they hand
 * to download_into as a function. File work goes through rt::blocking, and each failure returns
 * before the commit.
 */
#include "gateway/download/download.h"

#include <functional>
#include <vector>

#include "base/files/part_file.h"
#include "gateway/download/guarded_download.h"
#include "runtime/runtime.h"

namespace nuvra::gateway::download {

namespace {

DownloadError failed(fw::CommandError e) {
  std::string text = "download failed: " + e.message;
  return DownloadError{std::move(e), std::move(text)};
}

// Keeps the given text as it is, without the "download failed: " prefix that failed() adds.
DownloadError system_failure(std::string text) { return DownloadError{fw::CommandError::make("io", text), text}; }

DownloadError write_failure() { return failed(fw::CommandError::make("io", "could not write the file")); }

using MakePart = std::function<Expected<files::PartFile, std::string>()>;

// policy is held by reference across suspensions, so it must outlive the task.
rt::Task<Expected<void, DownloadError>> download_into(std::string url, const UrlPolicy& policy, MakePart create_part,
                                                      std::optional<rt::CancelToken> cancel) {
  auto response = co_await get_checked(http::policy_http_client(), policy, std::move(url), kDownloadLimit,
                                       accept_any_content_type, std::move(cancel));
  if (!response) co_return make_unexpected(failed(response.error()));

  // The part file is created only after the response has passed its checks, so a refused request
  // creates none.
  auto part = co_await rt::blocking(create_part);
  if (!part) co_return make_unexpected(system_failure(part.error()));
  // From here on, returning drops `part`, which removes the part file.

  std::vector<std::uint8_t> buffer;
  buffer.reserve(kDownloadBuffer);
  std::uint64_t total = 0;
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) co_return make_unexpected(failed(classify_request_error(chunk.error())));
    // An empty optional marks the end of the body.
    if (!*chunk) break;
    const std::string& data = **chunk;
    total += data.size();
    // Counts the bytes actually received, before this chunk is buffered; a body of exactly the
    // limit still passes.
    if (total > kDownloadLimit) co_return make_unexpected(failed(too_large_error(kDownloadLimit)));
    buffer.insert(buffer.end(), data.begin(), data.end());
    // Written in 256 KiB steps (more when one chunk is larger).
    if (buffer.size() < kDownloadBuffer) continue;
    // The lambda borrows part and buffer from this coroutine, which stays suspended until the
    // write is done; the buffer may be cleared only afterwards.
    if (!co_await rt::blocking([&] { return bool(part->write(buffer)); })) co_return make_unexpected(write_failure());
    buffer.clear();
  }
  // Writes the remainder below one full step. It must precede the commit, or the file would lack
  // its end.
  if (!buffer.empty()) {
    auto w = co_await rt::blocking([&] { return part->write(buffer); });
    if (!w) co_return make_unexpected(system_failure(w.error()));
  }
  auto c = co_await rt::blocking([&] { return part->commit(); });
  if (!c) co_return make_unexpected(system_failure(c.error()));
  co_return Expected<void, DownloadError>{};
}

}  // namespace

rt::Task<Expected<void, DownloadError>> download_to_file(std::string url, const UrlPolicy& policy,
                                                         std::filesystem::path target,
                                                         std::optional<rt::CancelToken> cancel) {
  // The lambda keeps its own copy of target because it runs only after the response has arrived.
  co_return co_await download_into(
      std::move(url), policy, [target] { return files::create_temp_part_file(target); }, std::move(cancel));
}

rt::Task<Expected<void, DownloadError>> download_to_file(std::string url, const UrlPolicy& policy,
                                                         files::OpenFolder folder, std::string name,
                                                         std::optional<rt::CancelToken> cancel) {
  co_return co_await download_into(
      std::move(url), policy,
      [folder = std::move(folder), name = std::move(name)] { return files::create_temp_part_file(folder, name); },
      std::move(cancel));
}

}  // namespace nuvra::gateway::download
