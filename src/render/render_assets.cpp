#include "render/render_assets.h"

#include <fcntl.h>
#include <sys/stat.h>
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

#include "gateway/api/api_request.h"
#include "gateway/http/http_client.h"
#include "render/start.h"
#include "render/timeline_walk.h"
#include "runtime/json_reader.h"

namespace nuvra::render {

namespace http = gateway::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTimedOut = "Library media preparation timed out. Please try again.";
constexpr const char* kNetworkFailed = "Library media could not be downloaded. Please try again.";
constexpr const char* kInvalidPlan = "Invalid library download authorization";
constexpr const char* kPlanTooLarge = "Library download authorization exceeded its limit.";
constexpr const char* kLimit = "Export media exceeds the local preparation limit (512 MB per file, 4 GB total).";
constexpr const char* kIncomplete = "A library media download was incomplete. Please try again.";

const std::set<std::string> kExtensions = {"png", "jpg",  "jpeg", "webp", "avif", "gif", "mp4",
                                           "mov", "webm", "wav",  "mp3",  "m4a",  "ogg", "flac"};

// Watches the job's cancel channel and the current deadline on a thread of
// its own while the preparation blocks on the network; either one fires the
// token every request of the preparation carries.
class PrepareWatch {
 public:
  enum class Reason { None, Cancelled, TimedOut };

  explicit PrepareWatch(std::function<bool()> take_cancel) : take_cancel_(std::move(take_cancel)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~PrepareWatch() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  const rt::CancelToken& token() const { return token_; }

  void arm(Clock::time_point deadline) {
    std::lock_guard lk(mu_);
    deadline_ = deadline;
  }
  void disarm() {
    std::lock_guard lk(mu_);
    deadline_.reset();
  }

  // A cancel request taken now or earlier by the watch.
  bool cancel_seen() {
    if (reason() == Reason::Cancelled) return true;
    if (take_cancel_ && take_cancel_()) {
      fire(Reason::Cancelled);
      return true;
    }
    return false;
  }

  Reason reason() const { return reason_.load(); }

  // The sentence for a network step that failed: what stopped it, or the
  // failure of the step itself.
  std::string failure(const char* own) const {
    switch (reason()) {
      case Reason::Cancelled:
        return kPreparationCancelled;
      case Reason::TimedOut:
        return kTimedOut;
      case Reason::None:
        break;
    }
    return own;
  }

 private:
  void fire(Reason r) {
    Reason none = Reason::None;
    reason_.compare_exchange_strong(none, r);
    token_.cancel();
  }

  void loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      auto deadline = deadline_;
      lk.unlock();
      bool cancelled = take_cancel_ && take_cancel_();
      lk.lock();
      if (cancelled) return fire(Reason::Cancelled);
      if (deadline && Clock::now() > *deadline) return fire(Reason::TimedOut);
      cv_.wait_for(lk, kPrepareTick, [&] { return stop_; });
    }
  }

  std::function<bool()> take_cancel_;
  rt::CancelToken token_;
  std::atomic<Reason> reason_{Reason::None};
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> deadline_;
  bool stop_ = false;
  std::thread thread_;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool close() {
    int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool valid_asset_id(const std::string& id) {
  if (id.empty() || id.size() > 100) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

Expected<http::Response, std::string> request_render_plan(PrepareWatch& watch, http::HttpClient& client,
                                                          const gateway::ApiOriginsRecord& origins,
                                                          const std::string& url, const std::string& bearer,
                                                          const std::vector<std::string>& sources) {
  auto req = gateway::build_api_request(client, origins, "POST", url, bearer);
  if (!req) return make_unexpected(req.error());
  gateway::set_json_body(*req, fw::Json{{"sources", sources}});
  req->request.cancel = watch.token();
  req->request.follow_redirects = false;
  auto res = client.send(std::move(req->request));
  if (!res) return make_unexpected(watch.failure(kNetworkFailed));
  return std::move(*res);
}

Expected<std::string, std::string> read_plan_body(PrepareWatch& watch, http::Response& res) {
  if (auto len = res.content_length(); len && *len > kMaxPlanBytes) return make_unexpected(std::string(kPlanTooLarge));
  std::string body;
  for (;;) {
    auto chunk = res.next_chunk();
    if (!chunk) return make_unexpected(watch.failure(kNetworkFailed));
    if (!*chunk) break;
    if (body.size() + (*chunk)->size() > kMaxPlanBytes) return make_unexpected(std::string(kPlanTooLarge));
    body += **chunk;
  }
  return body;
}

// One asset into its file. The failure sentence or nothing.
std::optional<std::string> download_asset(PrepareWatch& watch, http::HttpClient& client, const PlanAsset& a,
                                          const fs::path& file, std::uint64_t& total) {
  auto u = validate_library_download_url(a.url);
  if (!u) return u.error();
  http::Request req;
  req.url = std::move(*u);
  req.cancel = watch.token();
  req.follow_redirects = false;
  auto res = client.send(std::move(req));
  if (!res) return watch.failure(kNetworkFailed);
  if (res->status() != 200) return "A library media file could not be downloaded. Please try again.";
  auto announced = res->content_length();
  if (announced && (*announced < 1 || *announced > kMaxAssetBytes || total + *announced > kMaxAllAssetsBytes)) {
    return kLimit;
  }
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return "Could not prepare a local media file";
  std::uint64_t count = 0;
  for (;;) {
    auto chunk = res->next_chunk();
    if (!chunk) {
      // A body cut short is an incomplete download, unless the watch stopped it.
      if (watch.reason() != PrepareWatch::Reason::None) return watch.failure(kIncomplete);
      return kIncomplete;
    }
    if (!*chunk) break;
    const std::string& bytes = **chunk;
    count += bytes.size();
    total += bytes.size();
    if (count > kMaxAssetBytes || total > kMaxAllAssetsBytes) return kLimit;
    if (!write_all(fd.get(), bytes.data(), bytes.size())) return "Could not write local export media";
  }
  if (count == 0 || (announced && count != *announced)) return kIncomplete;
  if (!fd.close()) return "Could not write local export media";
  return std::nullopt;
}

}  // namespace

PreparedRenderAssets::PreparedRenderAssets(PreparedRenderAssets&& o) noexcept
    : folder_(std::exchange(o.folder_, {})), assets_(std::move(o.assets_)) {}

PreparedRenderAssets& PreparedRenderAssets::operator=(PreparedRenderAssets&& o) noexcept {
  if (this != &o) {
    PreparedRenderAssets old(std::move(*this));
    folder_ = std::exchange(o.folder_, {});
    assets_ = std::move(o.assets_);
  }
  return *this;
}

PreparedRenderAssets::~PreparedRenderAssets() {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

void drop_prepared_render_assets(PreparedRenderAssets assets) { (void)assets; }

void wipe_secret(std::string& secret) {
  if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
  secret.shrink_to_fit();
}

Expected<url::Url, std::string> validate_library_download_url(std::string_view text) {
  auto u = url::parse(text);
  if (!u || u->scheme != "https" || !u->username.empty() || !u->password.empty() || u->fragment) {
    return make_unexpected(std::string(kInvalidPlan));
  }
  return std::move(*u);
}

Expected<std::vector<PlanAsset>, std::string> parse_render_plan(std::string_view body) {
  // A name given twice in any object makes the plan unreadable.
  rt::JsonReadOptions o;
  o.refuse_duplicates = true;
  auto read = rt::read_json(body, o);
  if (!read) return make_unexpected(std::string(kInvalidPlan));
  const fw::Json& plan = *read;

  const fw::Json* list = nullptr;
  if (plan.is_object()) {
    auto it = plan.find("assets");
    if (it == plan.end()) return make_unexpected(std::string(kInvalidPlan));
    list = &*it;
  } else if (plan.is_array() && plan.size() == 1) {
    list = &plan[0];
  }
  if (!list || !list->is_array()) return make_unexpected(std::string(kInvalidPlan));

  std::vector<PlanAsset> out;
  for (const auto& e : *list) {
    PlanAsset a;
    std::string* fields[] = {&a.id, &a.source, &a.url, &a.extension};
    static const char* names[] = {"id", "source", "url", "extension"};
    if (e.is_object()) {
      for (int i = 0; i < 4; ++i) {
        auto it = e.find(names[i]);
        if (it == e.end() || !it->is_string()) return make_unexpected(std::string(kInvalidPlan));
        *fields[i] = it->get<std::string>();
      }
    } else if (e.is_array() && e.size() == 4) {
      for (int i = 0; i < 4; ++i) {
        if (!e[i].is_string()) return make_unexpected(std::string(kInvalidPlan));
        *fields[i] = e[i].get<std::string>();
      }
    } else {
      return make_unexpected(std::string(kInvalidPlan));
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::optional<std::string> check_render_plan(const std::vector<PlanAsset>& plan,
                                             const std::vector<std::string>& sources) {
  if (plan.size() != sources.size()) return "Library download authorization was incomplete.";
  std::set<std::string> seen_sources;
  std::map<std::string, const PlanAsset*> by_id;
  for (const auto& a : plan) {
    if (std::find(sources.begin(), sources.end(), a.source) == sources.end()) return kInvalidPlan;
    if (!seen_sources.insert(a.source).second) return kInvalidPlan;
    if (!valid_asset_id(a.id)) return kInvalidPlan;
    if (!kExtensions.count(a.extension)) return kInvalidPlan;
    if (!validate_library_download_url(a.url)) return kInvalidPlan;
    auto [it, fresh] = by_id.emplace(a.id, &a);
    if (!fresh && (it->second->url != a.url || it->second->extension != a.extension)) return kInvalidPlan;
  }
  return std::nullopt;
}

PrepareOutcome prepare_render_assets(PrepareInputs& in) {
  std::vector<std::string> sources;
  if (auto failed = collect_snapshot_media(*in.snapshot, sources)) return *failed;
  if (sources.empty()) return NothingToPrepare{};

  std::optional<http::HttpClient> client;
  try {
    http::ClientOptions opts;
    opts.name = "nuvra-render-assets";
    opts.connect_timeout = kPlanConnectTimeout;
    opts.stall = http::stall_limit();
    client.emplace(std::move(opts));
  } catch (const std::exception&) {
    return std::string("Library media connection is unavailable");
  }

  PrepareWatch watch(in.take_cancel);
  watch.arm(Clock::now() + kPlanDeadline);
  const std::string url = trim_trailing_slashes(in.api_base) + "/v1/assets/render-plan";

  auto bearer = in.read_bearer();
  if (!bearer) return bearer.error();
  struct Wipe {
    std::string& s;
    ~Wipe() { wipe_secret(s); }
  } wipe_bearer{*bearer};

  auto answer = request_render_plan(watch, *client, in.origins, url, *bearer, sources);
  if (!answer) return answer.error();

  if (answer->status() == 401) {
    watch.disarm();
    const auto renewal_end = Clock::now() + kBearerRenewalWait;
    while (Clock::now() < renewal_end) {
      if (watch.cancel_seen()) return std::string(kPreparationCancelled);
      auto fresh = in.read_bearer();
      if (!fresh) return fresh.error();
      Wipe wipe_fresh{*fresh};
      if (!fresh->empty() && *fresh != *bearer) {
        std::swap(*bearer, *fresh);
        watch.arm(Clock::now() + kPlanDeadline);
        auto retry = request_render_plan(watch, *client, in.origins, url, *bearer, sources);
        if (!retry) return retry.error();
        answer = std::move(retry);
        break;
      }
      std::this_thread::sleep_for(kBearerPoll);
    }
  }
  wipe_secret(*bearer);

  const auto status = answer->status();
  if (status == 400 || status == 404) {
    return std::string("A timeline asset is unavailable. Choose supported media from your Nuvra library.");
  }
  if (status == 401 || status == 403) return std::string("Sign in again before exporting library media.");
  if (status < 200 || status > 299) return std::string("Library media could not be authorized. Please try again.");

  auto body = read_plan_body(watch, *answer);
  if (!body) return body.error();
  auto plan = parse_render_plan(*body);
  if (!plan) return plan.error();
  if (auto bad = check_render_plan(*plan, sources)) return *bad;

  if (::mkdir(in.media_folder.c_str(), 0700) != 0) return std::string("Could not prepare a private media folder");
  PreparedRenderAssets prepared(in.media_folder);

  watch.arm(Clock::now() + kDownloadDeadline);
  std::set<std::string> downloaded;
  std::uint64_t total = 0;
  for (const auto& a : *plan) {
    if (downloaded.count(a.id)) continue;
    if (watch.cancel_seen()) return std::string(kPreparationCancelled);
    fs::path file = in.media_folder / (a.id + "." + a.extension);
    if (auto failed = download_asset(watch, *client, a, file, total)) return *failed;
    downloaded.insert(a.id);
    prepared.add(a.id, std::move(file));
  }
  watch.disarm();

  std::map<std::string, std::string> ids;
  for (const auto& a : *plan) ids.emplace(a.source, a.id);
  if (auto failed = rewrite_snapshot_media(*in.snapshot, ids)) return *failed;
  return prepared;
}

}  // namespace nuvra::render
