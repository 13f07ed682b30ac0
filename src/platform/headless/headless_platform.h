// The headless platform: the whole platform interface without a display.
// Windows are records, dialogs answer from a queue, and whatever the program
// asks of the desktop (notifications, opened and revealed paths, dialogs,
// window operations, tray and shortcut registrations) is reported as one JSON
// value per action through the report sink.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop_services.h"
#include "platform/dialog.h"
#include "platform/platform.h"
#include "platform/values.h"
#include "platform/window.h"
#include "runtime/cancel.h"

namespace nuvra::platform::headless {

class DialogQueue;

class HeadlessPlatform final : public Platform {
 public:
  using Sink = std::function<void(const Json&)>;
  explicit HeadlessPlatform(Sink report);
  ~HeadlessPlatform() override;

  // ---- scripting (any thread)
  // The program's command line (before run): its nuvra: links are reported
  // once start-up has run, as the desktop program reports them.
  void set_command_line(std::vector<std::string> args) { args_ = std::move(args); }
  // The id a call line gave, while the call runs (tag: its IpcCall::tag):
  // the dialogs its command raises name it.
  void note_call(std::uint64_t tag, Json id);
  void forget_call(std::uint64_t tag);
  // An answer for a dialog: the dialog of the call whose id is `call`, or
  // without it the next dialog (in order); a dialog waits for its answer.
  void queue_dialog_answer(DialogAnswer answer, std::optional<Json> call = std::nullopt);
  // When on, a dialog with no queued answer is dismissed at once (for
  // automation that must never wait, such as the fuzzer).
  void set_dismiss_unanswered_dialogs(bool on);
  // Accelerators that another program "holds": registering them fails.
  void set_taken_shortcuts(std::set<std::string> taken) { taken_shortcuts_ = std::move(taken); }
  void set_appearance(std::optional<Appearance> a) { appearance_ = a; }
  Host* host() const { return host_; }
  // The document a window shows: cancelled when it reloads, which ends the
  // work feeding the channels that document's calls made.
  rt::CancelToken page_of(const std::string& label);
  void reload_page(const std::string& label);
  // The links among a command line's arguments (the first, the program,
  // left out) whose scheme is one of the program's deep-link schemes.
  std::vector<std::string> deep_links_in(const std::vector<std::string>& args) const;
  // The ids of the tray menu's items (main thread; empty without a tray).
  const std::vector<std::string>& tray_items() const { return tray_items_; }

  // ---- Platform
  std::string name() const override { return "headless"; }
  void set_identity(const AppIdentity& identity) override { deep_link_schemes_ = identity.deep_link_schemes; }
  bool hand_over_to_running_instance(const std::vector<std::string>&, const std::string&) override { return false; }
  bool windows_are_shown() const override { return false; }
  int run(Host& host) override;
  void post(std::function<void()> fn) override;
  void exit(int code) override;
  void restart() override;

  Expected<void, std::string> create_window(const WindowConfig& cfg) override;
  bool has_window(const std::string& label) const override;
  std::vector<std::string> window_labels() const override;
  Expected<void, std::string> window_op(const std::string& label, WindowOp op) override;
  Expected<WindowGeometry, std::string> window_state(const std::string& label) const override;
  Expected<void, std::string> set_window_title(const std::string& label, const std::string& title) override;
  Expected<void, std::string> set_always_on_top(const std::string& label, bool on) override;
  Expected<void, std::string> set_window_geometry(const std::string& label, const WindowGeometry& g) override;
  Expected<Appearance, std::string> window_appearance(const std::string& label) const override;
  Expected<void, std::string> set_window_background(const std::string& label, Rgba color) override;
  Expected<void, std::string> set_webview_background(const std::string& label, Rgba color) override;
  Expected<void, std::string> set_progress_bar(const std::string& label, const ProgressBar& bar) override;

  void emit(const std::string& target, const std::string& event, const Json& payload) override;

  void notify(const std::string& title, const std::string& body) override;
  void show_dialog(const DialogRequest& req, std::function<void(DialogAnswer)> done) override;
  Expected<void, std::string> open_uri(const std::string& uri) override;
  Expected<void, std::string> reveal_path(const std::string& path) override;
  Expected<void, std::string> create_tray(const TraySpec& spec) override;
  Expected<void, std::string> register_shortcut(const std::string& accelerator) override;
  void unregister_shortcut(const std::string& accelerator) override;
  std::vector<std::string> initial_deep_links() const override;

  Expected<std::filesystem::path, std::string> home_dir() const override;
  Expected<std::filesystem::path, std::string> data_base_dir() const override;
  Expected<std::filesystem::path, std::string> config_base_dir() const override;
  Expected<std::filesystem::path, std::string> cache_base_dir() const override;
  std::filesystem::path resources_dir() const override;

 private:
  void report(Json j) const { report_(j); }

  Sink report_;
  Host* host_ = nullptr;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool exiting_ = false;
  int exit_code_ = 0;

  std::map<std::string, WindowGeometry> windows_;  // main thread only

  std::unique_ptr<DialogQueue> dialogs_;
  std::vector<std::string> args_;
  std::vector<std::string> deep_link_schemes_;
  std::vector<std::string> tray_items_;  // main thread only

  std::mutex pages_mu_;
  std::map<std::string, rt::CancelToken> pages_;

  std::set<std::string> taken_shortcuts_;
  std::set<std::string> shortcuts_;
  std::optional<Appearance> appearance_ = Appearance::Dark;
};

// SIGTERM, SIGINT and SIGHUP end the program as the tray's Quit does: the
// platform's exit, on its main loop. The signals are blocked in the calling
// thread, and so in every thread started after it (call this first), and a
// thread of its own waits for them; children start with an empty mask.
void end_on_signals(HeadlessPlatform& platform);

}  // namespace nuvra::platform::headless
