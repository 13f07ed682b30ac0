// The watch of an export's media preparation: while the preparation blocks on
// the network, a thread of its own looks at the job's cancel channel and at
// the deadline of the step under way every 100 ms. A cancel request fires the
// token of every step; a passed deadline fires only its own step's token, so
// a step that comes later, with a deadline of its own, is never touched.
#pragma once

#ifndef NUVRA_BUILDING_RENDER
#error "render/prepare_watch.h is private to nuvra_render"
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "runtime/cancel.h"

namespace nuvra::render {

inline constexpr const char* kPreparationTimedOut = "Library media preparation timed out. Please try again.";

class PrepareWatch {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    // Takes a waiting cancel request off the job's channel; true when there was one.
    std::function<bool()> take_cancel;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::chrono::milliseconds tick{100};
    // False: nothing looks until poll() is called (tests).
    bool thread = true;
  };

  // Throws std::system_error when its thread cannot start.
  explicit PrepareWatch(Options o);
  ~PrepareWatch();
  PrepareWatch(const PrepareWatch&) = delete;
  PrepareWatch& operator=(const PrepareWatch&) = delete;

  // A step that must end by `deadline` starts; its requests carry the token
  // answered. The step before it, if any, has ended.
  rt::CancelToken arm(Clock::time_point deadline);
  // The step has ended: its deadline no longer counts.
  void disarm();
  // Ends the watching; no cancel request is taken after it returns.
  void stop();

  // A cancel request taken now or earlier by the watch.
  bool cancel_seen();
  // The watch took a cancel request.
  bool cancelled() const { return cancelled_.load(); }
  // The sentence for a network step that failed: what stopped it (a cancel,
  // the step's deadline) or the step's own failure.
  std::string failure(const char* own) const;

  // One look at the channel and the deadline, as the thread takes each tick.
  void poll();

 private:
  void loop();
  void fire_cancel();

  Options o_;
  rt::CancelToken root_;  // a cancel request fires this, and with it every step
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  struct Step {
    rt::CancelToken token;
    Clock::time_point deadline;
    bool timed_out = false;
  };
  std::optional<Step> step_;  // the step under way
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace nuvra::render
