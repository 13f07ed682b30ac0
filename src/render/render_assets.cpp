/*
 * Turns a snapshot's library sources into local files: it asks for a render plan, checks it,
 * downloads each asset once and rewrites the snapshot. The steps run in order on the calling
 * thread, while a PrepareWatch fires the current step's token on a cancel or a passed deadline.
 * The snapshot is touched only after every download has succeeded, and the media folder belongs to
 * a PreparedRenderAssets from the moment it exists, so an early return removes it.
 */
#include "render/render_assets.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/http/http_client.h"
#include "gateway/api/api_request.h"
#include "render/export_media.h"
#include "render/prepare_watch.h"
#include "render/render_plan.h"
#include "render/timeline_walk.h"
#include "runtime/completion.h"
#include "runtime/fd.h"
#include "runtime/json_reader.h"
#include "runtime/secret.h"
#include "runtime/text.h"

namespace nuvra::render {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kNetworkFailed = "Library media could not be downloaded. Please try again.";
constexpr const char* kPlanTooLarge = "Library download authorization exceeded its limit.";
constexpr const char* kLimit = "Export media exceeds the local preparation limit (512 MB per file, 4 GB total).";
constexpr const char* kIncomplete = "A library media download was incomplete. Please try again.";

Expected<http::Response, std::string> request_render_plan(PrepareWatch& watch, const rt::CancelToken& step,
                                                          http::HttpClient& client,
                                                          const gateway::api::ApiOriginsRecord& origins,
                                                          const std::string& url, const std::string& bearer,
                                                          const std::vector<std::string>& sources) {
  auto req = gateway::api::build_api_request(client, origins, "POST", url, bearer);
  if (!req) return make_unexpected(req.error());
  gateway::api::set_json_body(*req, fw::Json{{"sources", sources}});
  req->request.cancel = step;
  // A redirect comes back as an ordinary 3xx status, which the caller refuses, instead of the
  // request being sent on to another address.
  req->request.follow_redirects = false;
  // The export's own thread, which may wait.
  auto res = rt::block_on(client.send(std::move(req->request)));
  // A fired token shows up here as a failed send; the watch knows whether a cancel, the deadline
  // or the network caused it.
  if (!res) return make_unexpected(watch.failure(kNetworkFailed));
  return std::move(*res);
}

Expected<std::string, std::string> read_plan_body(PrepareWatch& watch, http::Response& res) {
  // The announced length lets an oversized answer be refused before any of it is read. The loop
  // below still counts, because the length may be absent.
  if (auto len = res.content_length(); len && *len > kMaxPlanBytes) return make_unexpected(std::string(kPlanTooLarge));
  std::string body;
  for (;;) {
    auto chunk = rt::block_on(res.next_chunk());
    if (!chunk) return make_unexpected(watch.failure(kNetworkFailed));
    if (!*chunk) break;
    // Checked before appending, so the body never grows past the limit; exactly 10,485,760 bytes
    // still pass.
    if (body.size() + (*chunk)->size() > kMaxPlanBytes) return make_unexpected(std::string(kPlanTooLarge));
    body += **chunk;
  }
  return body;
}

// One asset into its file. The failure sentence or nothing.
std::optional<std::string> download_asset(PrepareWatch& watch, const rt::CancelToken& step, http::HttpClient& client,
                                          const PlanAsset& a, const fs::path& file, std::uint64_t& total) {
  auto u = validate_library_download_url(a.url);
  if (!u) return u.error();
  http::Request req;
  req.url = std::move(*u);
  req.cancel = step;
  req.follow_redirects = false;
  auto res = rt::block_on(client.send(std::move(req)));
  if (!res) return watch.failure(kNetworkFailed);
  if (res->status() != 200) return "A library media file could not be downloaded. Please try again.";
  auto announced = res->content_length();
  // An announced length of 0 is refused here too, with the limit sentence. The total covers the
  // files already downloaded: with 3.8 GiB on disk, a 300 MiB file is refused although it is under
  // the limit for one file.
  if (announced && (*announced < 1 || *announced > kMaxAssetBytes || total + *announced > kMaxAllAssetsBytes)) {
    return kLimit;
  }
  // O_EXCL and O_NOFOLLOW refuse a file or link already at this name, and mode 0600 keeps the file
  // to its owner.
  rt::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return "Could not prepare a local media file";
  std::uint64_t count = 0;
  for (;;) {
    auto chunk = rt::block_on(res->next_chunk());
    // A body cut short is an incomplete download, unless the watch stopped it.
    if (!chunk) return watch.failure(kIncomplete);
    if (!*chunk) break;
    const std::string& bytes = **chunk;
    count += bytes.size();
    total += bytes.size();
    // Counted as the bytes arrive, since a length may not have been announced, and before the
    // write, so the chunk that crosses a limit never reaches the disk.
    if (count > kMaxAssetBytes || total > kMaxAllAssetsBytes) return kLimit;
    if (!rt::write_all(fd.get(), bytes)) return "Could not write local export media";
  }
  // An empty file is a failure even without an announced length.
  if (count == 0 || (announced && count != *announced)) return kIncomplete;
  // Closed explicitly because an error on close would otherwise go unnoticed.
  if (!fd.close()) return "Could not write local export media";
  return std::nullopt;
}

}  // namespace

// The folder is exchanged for an empty path because a moved-from path has no guaranteed value, and
// the destructor of the source would remove whatever folder it still named.
PreparedRenderAssets::PreparedRenderAssets(PreparedRenderAssets&& o) noexcept
    : folder_(std::exchange(o.folder_, {})), assets_(std::move(o.assets_)) {}

PreparedRenderAssets& PreparedRenderAssets::operator=(PreparedRenderAssets&& o) noexcept {
  if (this != &o) {
    // Takes over the present folder, which is removed when this local goes out of scope. Assigning
    // NothingToPrepare to the variant does not come through here; it destroys the value directly.
    PreparedRenderAssets old(std::move(*this));
    folder_ = std::exchange(o.folder_, {});
    assets_ = std::move(o.assets_);
  }
  return *this;
}

PreparedRenderAssets::~PreparedRenderAssets() {
  if (!folder_.empty()) remove_media_folder(folder_);
}

namespace {

PrepareOutcome prepare_with_watch(PrepareInputs& in, PrepareWatch& watch, http::HttpClient& client,
                                  const std::vector<std::string>& sources) {
  // Deadlines must be set from the same clock the watch compares them with, so a test clock
  // replaces both.
  const auto now = [&] { return in.now ? in.now() : Clock::now(); };
  const auto stage = [&](std::string_view name) {
    if (in.at_stage) in.at_stage(name);
  };
  rt::CancelToken step = watch.arm(now() + kPlanDeadline);
  const std::string url = std::string(rt::trim_trailing_slashes(in.api_base)) + "/v1/assets/render-plan";

  auto bearer = in.read_bearer();
  if (!bearer) return bearer.error();
  // Overwrites the text on every way out, early returns included. It refers to the string, so the
  // string must outlive it.
  struct Wipe {
    std::string& s;
    ~Wipe() { rt::wipe_secret(s); }
  } wipe_bearer{*bearer};

  auto answer = request_render_plan(watch, step, client, in.origins, url, *bearer, sources);
  if (!answer) return answer.error();

  if (answer->status() == 401) {
    // The wait for a new bearer has its own 20-second limit, so the plan's deadline must not run
    // out during it.
    watch.disarm();
    const auto renewal_end = Clock::now() + kBearerRenewalWait;
    while (Clock::now() < renewal_end) {
      if (watch.cancel_seen()) return std::string(kPreparationCancelled);
      auto fresh = in.read_bearer();
      if (!fresh) return fresh.error();
      Wipe wipe_fresh{*fresh};
      // The slot may still hold the text that was just rejected; only a different, non-empty one
      // is worth a second request.
      if (!fresh->empty() && *fresh != *bearer) {
        // After the swap the rejected text sits in fresh and is wiped on leaving this block, while
        // the new one is covered by the outer wipe.
        std::swap(*bearer, *fresh);
        step = watch.arm(now() + kPlanDeadline);
        auto retry = request_render_plan(watch, step, client, in.origins, url, *bearer, sources);
        if (!retry) return retry.error();
        answer = std::move(retry);
        // There is one retry only: a second 401 falls through to the status checks below. So does
        // the first one when no new bearer came in time.
        break;
      }
      std::this_thread::sleep_for(kBearerPoll);
    }
  }
  // The downloads do not use the bearer, so it is wiped now and not at the end of what may be long
  // transfers.
  rt::wipe_secret(*bearer);

  const auto status = answer->status();
  if (status == 400 || status == 404) {
    return std::string("A timeline asset is unavailable. Choose supported media from your Nuvra library.");
  }
  if (status == 401 || status == 403) return std::string("Sign in again before exporting library media.");
  if (status < 200 || status > 299) return std::string("Library media could not be authorized. Please try again.");

  auto body = read_plan_body(watch, *answer);
  if (!body) return body.error();
  // The plan's deadline ends with its answer: what follows has its own.
  watch.disarm();
  stage("plan-read");
  auto plan = parse_render_plan(*body);
  if (!plan) return plan.error();
  // The whole plan is checked before the folder is made, so a bad plan leaves nothing on disk.
  if (auto bad = check_render_plan(*plan, sources)) return *bad;

  if (!make_media_folder(in.media_folder)) return std::string("Could not prepare a private media folder");
  // Constructed only after the folder was made by this export: a folder that was there before is
  // never owned, and so never removed.
  PreparedRenderAssets prepared(in.media_folder);

  // One deadline covers all the downloads together, not each file.
  step = watch.arm(now() + kDownloadDeadline);
  std::set<std::string> downloaded;
  std::uint64_t total = 0;
  for (const auto& a : *plan) {
    // Several sources may share one asset id. A second download would fail, because the file
    // already exists and is opened with O_EXCL.
    if (downloaded.count(a.id)) continue;
    if (watch.cancel_seen()) return std::string(kPreparationCancelled);
    fs::path file = in.media_folder / (a.id + "." + a.extension);
    if (auto failed = download_asset(watch, step, client, a, file, total)) return *failed;
    downloaded.insert(a.id);
    prepared.add(a.id, std::move(file));
  }
  watch.disarm();
  stage("downloaded");

  std::map<std::string, std::string> ids;
  // Every entry counts here, also those whose download was skipped: if lib:a and lib:c both have
  // the id clip_1, both map to it.
  for (const auto& a : *plan) ids.emplace(a.source, a.id);
  if (auto failed = rewrite_snapshot_media(*in.snapshot, ids)) return *failed;
  return prepared;
}

}  // namespace

// Collects the sources, starts the client and the watch, and lets the watch have the last word on
// the outcome. Without library sources it returns before either is created, so no thread is
// started and nothing is sent.
PrepareOutcome prepare_render_assets(PrepareInputs& in) {
  std::vector<std::string> sources;
  if (auto failed = collect_snapshot_media(*in.snapshot, sources)) return *failed;
  if (sources.empty()) return NothingToPrepare{};

  // The watch is declared after the client, so it is destroyed first.
  std::optional<http::HttpClient> client;
  std::optional<PrepareWatch> watch;
  try {
    http::ClientOptions opts;
    opts.name = "nuvra-render-assets";
    opts.connect_timeout = kPlanConnectTimeout;
    opts.stall = http::stall_limit();
    client.emplace(std::move(opts));
    PrepareWatch::Options w;
    w.take_cancel = in.take_cancel;
    if (in.now) w.now = in.now;
    watch.emplace(std::move(w));
  } catch (const std::exception&) {
    // No memory or no thread for the client or the watch.
    return std::string("Library media connection is unavailable");
  }

  PrepareOutcome outcome = prepare_with_watch(in, *watch, *client, sources);
  // A cancel request the watch took is never lost: not even one that came
  // as the last download ended, which the job thread would not see again.
  watch->stop();
  // Stopping has joined the watch's thread, so the flag is final. Returning the sentence drops the
  // outcome, and with it any downloaded folder.
  if (watch->cancelled()) return std::string(kPreparationCancelled);
  return outcome;
}

}  // namespace nuvra::render
