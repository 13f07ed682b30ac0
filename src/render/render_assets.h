// Library media of an export: the timeline's library sources are resolved by
// the studio's render plan into short asset ids and signed download URLs,
// downloaded into a private folder of the job, and the snapshot's media
// layers are pointed at them as "asset://<id>".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "framework/json.h"
#include "gateway/api/state.h"
#include "runtime/expected.h"

namespace nuvra::render {

inline constexpr std::chrono::milliseconds kPlanConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kPlanDeadline{15'000};
inline constexpr std::chrono::milliseconds kBearerRenewalWait{20'000};
inline constexpr std::chrono::milliseconds kBearerPoll{50};
inline constexpr std::chrono::milliseconds kPrepareTick{100};
inline constexpr std::chrono::milliseconds kDownloadDeadline{600'000};
inline constexpr std::uint64_t kMaxPlanBytes = 10'485'760;
inline constexpr std::uint64_t kMaxAssetBytes = 536'870'912;
inline constexpr std::uint64_t kMaxAllAssetsBytes = 4'294'967'296;

inline constexpr const char* kPreparationCancelled = "Media preparation cancelled";

// The downloaded media of one export. Owns its folder: destroying the value
// removes the folder with everything in it (failures ignored).
class PreparedRenderAssets {
 public:
  explicit PreparedRenderAssets(std::filesystem::path folder) : folder_(std::move(folder)) {}
  PreparedRenderAssets(PreparedRenderAssets&& o) noexcept;
  PreparedRenderAssets& operator=(PreparedRenderAssets&& o) noexcept;
  PreparedRenderAssets(const PreparedRenderAssets&) = delete;
  PreparedRenderAssets& operator=(const PreparedRenderAssets&) = delete;
  ~PreparedRenderAssets();

  const std::filesystem::path& folder() const { return folder_; }
  // (asset id, absolute path of its file), in download order.
  const std::vector<std::pair<std::string, std::filesystem::path>>& assets() const { return assets_; }
  void add(std::string id, std::filesystem::path path) { assets_.emplace_back(std::move(id), std::move(path)); }

 private:
  std::filesystem::path folder_;
  std::vector<std::pair<std::string, std::filesystem::path>> assets_;
};

struct NothingToPrepare {};

// A failure sentence, nothing to prepare, or the prepared media.
using PrepareOutcome = std::variant<std::string, NothingToPrepare, PreparedRenderAssets>;

struct PrepareInputs {
  fw::Json* snapshot = nullptr;  // rewritten in place on success
  std::string api_base;
  std::filesystem::path media_folder;  // absolute; must not exist yet
  // A copy of the bearer slot's text, or "Export credentials are busy".
  std::function<Expected<std::string, std::string>()> read_bearer;
  gateway::api::ApiOriginsRecord origins;
  // Takes a waiting cancel request off the job's channel; true when there was one.
  // Called from the preparation's thread and from its watch thread.
  std::function<bool()> take_cancel;
  // Tests: the clock deadlines are read from (steady_clock when empty), and a
  // call at each stage, on the preparation's thread: "plan-read" once the
  // plan's answer is in, "downloaded" once every asset is in its file.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::string_view stage)> at_stage;
};

// Runs on the export's own thread; blocks until done. Every network wait
// notices a cancel request or a passed deadline within about 100 ms. A cancel
// request taken during the preparation makes its outcome the cancellation,
// whatever else happened.
PrepareOutcome prepare_render_assets(PrepareInputs& in);

}  // namespace nuvra::render
