// The record of one export job, its JSON view, and the hand-over pieces an
// entry of the registry holds: the cancel channel and the bearer slot.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/json.h"
#include "runtime/guarded.h"

namespace nuvra::render {

inline constexpr std::string_view kPhasePreparing = "preparing";
inline constexpr std::string_view kPhaseRendering = "rendering";
inline constexpr std::string_view kPhaseEncoding = "encoding";
inline constexpr std::string_view kPhaseValidating = "validating";
inline constexpr std::string_view kPhaseCancelling = "cancelling";
inline constexpr std::string_view kPhaseCancelled = "cancelled";
inline constexpr std::string_view kPhaseDone = "done";
inline constexpr std::string_view kPhaseError = "error";

// "cancelled", "done" and "error": a job in one of them never changes again.
bool is_terminal_phase(std::string_view phase);
// The stages a worker may report: "preparing", "rendering", "encoding", "validating".
bool is_working_phase(std::string_view phase);

struct RenderJob {
  std::string id;
  std::string phase{kPhasePreparing};
  double progress = 0;
  std::uint64_t rendered_frames = 0;
  std::uint64_t encoded_frames = 0;
  std::uint64_t total_frames = 0;  // the timeline's frame count
  std::string encoder;
  std::optional<std::string> output_path;
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> fps;
  std::optional<std::string> error;

  // Not part of the page's view: the frames the output file holds, which the
  // worker's counts are checked against; the two counters above show them
  // scaled to total_frames. Equal to total_frames unless the options change
  // the frame rate (see output_frame_count).
  std::uint64_t output_frames = 0;

  // A fresh record: phase "preparing", counters 0, output_frames = total.
  static RenderJob fresh(std::string id, std::uint64_t total_frames, std::string encoder,
                         std::optional<std::uint64_t> output_frames = std::nullopt);
};

using SharedJob = std::shared_ptr<rt::Guarded<RenderJob>>;

// The thirteen members of the page's status object, in their fixed order;
// absent optionals are null, never left out.
fw::Json serialize_render_status(const RenderJob& job);

namespace detail {
struct CancelChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t pending = 0;
  bool receiver_gone = false;
};
}  // namespace detail

// Sending end of an export's cancel channel (unbounded, empty messages).
class CancelSender {
 public:
  CancelSender() = default;
  explicit CancelSender(std::shared_ptr<detail::CancelChannelState> s) : s_(std::move(s)) {}
  // False once the receiving end has been dropped (the job thread ended).
  bool send() const;
  // True while the receiving end is held: the job's thread, and so its
  // worker, may still run.
  bool receiver_open() const;

 private:
  std::shared_ptr<detail::CancelChannelState> s_;
};

// Receiving end, owned by the job thread; dropping it makes later sends fail.
class CancelReceiver {
 public:
  CancelReceiver() = default;
  explicit CancelReceiver(std::shared_ptr<detail::CancelChannelState> s) : s_(std::move(s)) {}
  CancelReceiver(CancelReceiver&& o) noexcept = default;
  CancelReceiver& operator=(CancelReceiver&& o) noexcept;
  CancelReceiver(const CancelReceiver&) = delete;
  CancelReceiver& operator=(const CancelReceiver&) = delete;
  ~CancelReceiver() { close(); }

  // Takes one waiting message without blocking; true when there was one.
  bool try_take();
  // Waits up to `limit` for a message and takes it; true when one came.
  bool take_for(std::chrono::milliseconds limit);
  void close();

 private:
  std::shared_ptr<detail::CancelChannelState> s_;
};

std::pair<CancelSender, CancelReceiver> cancel_channel();

// The credential an export's service requests use. The page may replace it
// while the job's media are prepared. Once the preparation has ended the slot
// is closed: its text is overwritten and a later one is overwritten and
// refused, never kept.
class BearerSlot {
 public:
  explicit BearerSlot(std::string initial = {}) : state_(State{std::move(initial), false}) {}

  // nullopt when a holder of the lock failed.
  std::optional<std::string> read();
  // Replaces the text; false when the slot is closed or the lock failed (the
  // text given is overwritten then).
  bool replace(std::string text);
  // Overwrites and empties the text and refuses every later one; false when
  // the lock failed.
  bool close();

  struct State {
    std::string text;
    bool closed = false;
  };
  rt::Guarded<State>& guarded() { return state_; }

 private:
  rt::Guarded<State> state_;
};

}  // namespace nuvra::render
