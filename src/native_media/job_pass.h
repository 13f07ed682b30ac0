// One pass of work on one media item for its scheduler task: the source is
// fetched into the work folder when it is not there yet, probed once per
// task, then analysed or transcoded to a proxy.
#pragma once

#ifndef NUVRA_BUILDING_NATIVE_MEDIA
#error "native_media/job_pass.h is private to nuvra_native_media"
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/http_client.h"
#include "gateway/download/url_policy.h"
#include "native_media/entries.h"
#include "native_media/probe.h"
#include "runtime/expected.h"

namespace nuvra::native_media {

inline constexpr std::uint64_t kSourceLimit = 4294967296ull;  // 4 GiB, exactly this much is accepted
inline constexpr std::size_t kSourceWriteBuffer = 524288;     // 512 KiB
inline constexpr std::chrono::milliseconds kDownloadProgressEvery{250};

// Refuses text/* and anything naming json; accepts a missing value.
bool is_media_content_type(std::optional<std::string_view> content_type);

struct SourceDownload {
  std::string url;
  gateway::download::UrlPolicy policy;
  std::filesystem::path source;  // work/{key}.src; its ".part" twin receives the bytes
  // Looked at once per received frame; a request still waiting for the
  // network ends by the stall rule.
  std::function<bool()> cancelled;
  // Share of the declared length received so far (0..1), at most every
  // 250 ms; only called when the response declares an exact length.
  std::function<void(double)> progress;
  // Absent: the policy client's stall rule; a stalled source ends the request
  // and the pass gives its permit back.
  std::optional<http::LowSpeedLimit> low_speed;
};

// Streams the body into the part file and renames it onto the source. The
// failure texts are the pass's own ("download failed: HTTP 404",
// "cancelled", "the file is too large", "download interrupted", ...). A
// failed download leaves its part file for the scheduler task to remove.
Expected<void, std::string> download_source(const SourceDownload& job);

class MediaService;

enum class PassKind { Analysis, Proxy };

// One pass for the scheduler task of `key`. Blocking: it runs on a task-pool
// thread with the pass's permit held. On success the result is already
// stored in the entry and announced; otherwise the failure text ("cancelled"
// when the flag stopped it).
Expected<void, std::string> run_media_job(const std::shared_ptr<MediaService>& service,
                                          const std::filesystem::path& source, const std::string& key,
                                          const std::string& url, const CancelFlag& cancel, PassKind kind,
                                          std::optional<MediaProbe>& probe);

}  // namespace nuvra::native_media
