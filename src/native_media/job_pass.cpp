/*
 * Carries one media item from its URL to a finished analysis or proxy. The download streams
 * through a buffered part file that takes the source's name only after the whole body has arrived,
 * so a source that exists counts as complete and a later pass skips the fetch. The probe result
 * belongs to the caller and is reused in the same way. Each step returns its failure as text and
 * ends the pass, and cancellation is looked at per received frame and once more before the final
 * branch.
 */
#include "native_media/job_pass.h"

#include <cstdint>
#include <span>
#include <vector>

#include "base/files/part_file.h"
#include "framework/app.h"
#include "gateway/api/api_origins.h"
#include "gateway/download/guarded_download.h"
#include "native_media/analysis.h"
#include "native_media/proxy.h"
#include "native_media/service.h"
#include "native_media/tools.h"
#include "runtime/runtime.h"
#include "runtime/text.h"

namespace nuvra::native_media {

namespace fs = std::filesystem;

namespace {

// Owns the part file and its write buffer. A download that fails leaves its
// part file, which the scheduler task removes.
class PartWriter {
 public:
  PartWriter() = default;
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;
  ~PartWriter() { part_.leave(); }

  Expected<void, std::string> open(const fs::path& source) {
    auto created = files::create_named_part_file(source, part_path(source).filename().native());
    if (!created) return make_unexpected(created.error());
    part_ = std::move(*created);
    // The buffer never grows past this size and clear() keeps the capacity, so one allocation
    // serves the whole download.
    buffer_.reserve(kSourceWriteBuffer);
    return {};
  }
  Expected<void, std::string> write(std::string_view data) {
    // With 500000 bytes buffered, 24288 are free. A chunk of 30000 does not fit, so the buffer is
    // flushed first and the chunk then buffered; a chunk of 600000 is written directly after the
    // flush. Flushing first keeps the bytes in order.
    if (data.size() <= kSourceWriteBuffer - buffer_.size()) {
      buffer_.insert(buffer_.end(), data.begin(), data.end());
      return {};
    }
    if (auto f = flush(); !f) return f;
    if (data.size() >= kSourceWriteBuffer) return write_all(data.data(), data.size());
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    return {};
  }
  Expected<void, std::string> flush() {
    if (buffer_.empty()) return {};
    auto w = write_all(buffer_.data(), buffer_.size());
    // Emptied even when the write failed, so the same bytes are not written twice.
    buffer_.clear();
    return w;
  }
  Expected<void, std::string> commit() {
    // The flush has to come before the rename, or the source would lack the last buffered bytes,
    // up to 512 KiB.
    if (auto f = flush(); !f) return f;
    return commit_part_file(part_);
  }

 private:
  Expected<void, std::string> write_all(const char* p, std::size_t n) {
    return part_.write(std::span(reinterpret_cast<const std::uint8_t*>(p), n));
  }
  files::PartFile part_;
  std::vector<char> buffer_;
};

}  // namespace

bool is_media_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return true;
  // Case and outer white space are removed first, so "  Text/HTML " is refused too. Searching for
  // "json" anywhere also catches suffix types such as "application/vnd.api+json".
  const std::string lower = rt::ascii_lowercase(rt::trim_ascii_whitespace(*content_type));
  return !(lower.starts_with("text/") || lower.find("json") != std::string::npos);
}

Expected<void, std::string> download_source(const SourceDownload& job) {
  // A pass runs on the blocking pool, whose threads may wait.
  auto response =
      rt::block_on(gateway::download::get_checked(http::policy_http_client(), job.policy, job.url, kSourceLimit,
                                                  is_media_content_type, std::nullopt, job.low_speed));
  // Nothing has been created on disk yet, so a refused URL, status or content type leaves no part
  // file.
  if (!response) return make_unexpected("download failed: " + response.error().message);

  PartWriter out;
  if (auto o = out.open(job.source); !o) return make_unexpected(o.error());

  // The exact length declared; 0 (none, or none to count against) reports no progress.
  const std::uint64_t declared = response->content_length().value_or(0);
  // Starting the clock here means the first report comes after more than 250 ms, and a quick
  // download may report nothing.
  auto last_report = std::chrono::steady_clock::now();
  std::uint64_t received = 0;
  for (;;) {
    auto frame = rt::block_on(response->next_chunk());
    // Looked at before the frame's own error, so a cancelled job reports "cancelled" even if the
    // connection broke at the same time.
    if (job.cancelled && job.cancelled()) return make_unexpected(std::string("cancelled"));
    if (!frame) {
      if (frame.error().cancelled()) return make_unexpected(std::string("cancelled"));
      return make_unexpected(std::string("download interrupted"));
    }
    // A successful result without data marks the end of the body.
    if (!*frame) break;
    const std::string& data = **frame;
    received += data.size();
    // Counts what really arrives, which also bounds a body with no declared length. The frame that
    // crosses the limit is not written.
    if (received > kSourceLimit) return make_unexpected(std::string("the file is too large"));
    if (auto w = out.write(data); !w) return make_unexpected(w.error());
    if (declared != 0 && job.progress) {
      auto now = std::chrono::steady_clock::now();
      if (now - last_report > kDownloadProgressEvery) {
        last_report = now;
        // 3 MiB received of 4 MiB declared gives 0.75; the cap holds the share at 1 if more
        // arrives than was declared.
        job.progress(std::min(double(received) / double(declared), 1.0));
      }
    }
  }
  return out.commit();
}

Expected<void, std::string> run_media_job(const std::shared_ptr<MediaService>& service, const fs::path& source,
                                          const std::string& key, const std::string& url, const CancelFlag& cancel,
                                          PassKind kind, std::optional<MediaProbe>& probe) {
  auto app = service->app.lock();
  if (!app) return make_unexpected(std::string("cancelled"));  // the program is ending
  auto tools = locate_media_tools(*app);
  if (!tools) return make_unexpected(tools.error());

  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) {
    auto origins = gateway::api::api_origins_of(*app);
    if (!origins) return make_unexpected(std::string(fw::kApiOriginsBusy));
    auto policy = gateway::api::effective_media_hosts(*origins);
    if (!policy) return make_unexpected(policy.error());
    SourceDownload job;
    job.url = url;
    job.policy = std::move(*policy);
    job.source = source;
    // An empty flag means the job cannot be cancelled.
    job.cancelled = [cancel] { return cancel && cancel->load(std::memory_order_acquire); };
    if (kind == PassKind::Analysis) {
      // Service and key are captured by reference, which holds because the callback is used only
      // inside the download_source call below.
      job.progress = [&service, &key](double share) {
        update_media_entry(*service, key, [share](MediaEntry& e) {
          // The download fills the first half of the analysis progress: a share of 0.6 is shown as
          // 0.3.
          e.analysis = MediaWorkState::running(0.5 * share);
          return true;
        });
      };
    }
    if (auto d = download_source(job); !d) return make_unexpected(d.error());
  }

  if (!probe) {
    // A failure of the probe's work itself (an exception escaping it) is
    // "probe interrupted".
    std::optional<Expected<MediaProbe, std::string>> result;
    try {
      result = probe_media_file(tools->ffprobe, source);
    } catch (...) {
      return make_unexpected(std::string("probe interrupted"));
    }
    // A failed probe leaves the caller's optional empty, so a later pass with the same optional
    // probes again.
    if (!*result) return make_unexpected(result->error());
    probe = std::move(**result);
  }
  // A cancel that came during the probe stops the pass before FFmpeg starts.
  if (cancel && cancel->load(std::memory_order_acquire)) return make_unexpected(std::string("cancelled"));

  if (kind == PassKind::Analysis) return run_analysis_branch(service, key, source, tools->ffmpeg, *probe, cancel);
  return run_proxy_branch(service, key, source, tools->ffmpeg, *probe, cancel);
}

}  // namespace nuvra::native_media
