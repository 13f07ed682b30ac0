// The headless platform: the whole platform interface without a display.
// Windows are records, dialogs answer from a queue, and whatever the program
// asks of the desktop (notifications, opened and revealed paths, dialogs,
// window operations, tray and shortcut registrations) is reported as one JSON
// value per action through the report sink.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "platform/platform.h"

namespace nuvra::platform {

class HeadlessPlatform final : public Platform {
 public:
  using Sink = std::function<void(const Json&)>;
  explicit HeadlessPlatform(Sink report);

  // ---- scripting (any thread)
  // Answers for the dialogs to come, in order; a dialog waits for its answer.
  void queue_dialog_answer(DialogAnswer answer);
  // When on, a dialog with no queued answer is dismissed at once (for
  // automation that must never wait, such as the fuzzer).
  void set_dismiss_unanswered_dialogs(bool on);
  // Accelerators that another program "holds": registering them fails.
  void set_taken_shortcuts(std::set<std::string> taken) { taken_shortcuts_ = std::move(taken); }
  void set_appearance(std::optional<Appearance> a) { appearance_ = a; }
  Host* host() const { return host_; }

  // ---- Platform
  std::string name() const override { return "headless"; }
  bool hand_over_to_running_instance(const std::vector<std::string>&, const std::string&) override { return false; }
  bool windows_are_shown() const override { return false; }
  NUVRA_PLATFORM_DUTIES

 private:
  void report(Json j) const { report_(j); }
  void answer_pending_dialogs();

  Sink report_;
  Host* host_ = nullptr;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool exiting_ = false;
  int exit_code_ = 0;

  std::map<std::string, WindowGeometry> windows_;  // main thread only

  std::mutex dialog_mu_;
  std::deque<DialogAnswer> dialog_answers_;
  struct DialogWaiter {
    DialogRequest::Kind kind = DialogRequest::Kind::OpenFile;
    std::function<void(DialogAnswer)> done;
  };
  std::deque<DialogWaiter> dialog_waiters_;
  bool dismiss_unanswered_ = false;

  std::set<std::string> taken_shortcuts_;
  std::set<std::string> shortcuts_;
  std::optional<Appearance> appearance_ = Appearance::Dark;
};

// SIGTERM, SIGINT and SIGHUP end the program as the tray's Quit does: the
// platform's exit, on its main loop. The signals are blocked in the calling
// thread, and so in every thread started after it (call this first), and a
// thread of its own waits for them; children start with an empty mask.
void end_on_signals(HeadlessPlatform& platform);

}  // namespace nuvra::platform
