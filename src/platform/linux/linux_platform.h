// The desktop platform on GTK 3 and WebKitGTK 4.1: one GtkApplication (the
// single-instance hold and hand-over), windows with one webview each that
// serve the embedded bundle under "nuvra://localhost", the bridge over the
// "ipc" scheme, custom URI schemes (with a loopback server for media
// elements), dialogs, notifications, the tray, the global shortcut, deep
// links from the command line, and self-updates.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop_services.h"
#include "platform/dialog.h"
#include "platform/platform.h"
#include "platform/update.h"
#include "platform/values.h"
#include "platform/window.h"

namespace nuvra::platform::linux_gtk {

// Only declared, so that users of this header need no GTK or WebKit headers; the native handles
// below are void pointers for the same reason.
struct Core;

// Expected order: set_identity(), then hand_over_to_running_instance(), then run(). Windows can be
// created once the loop has reached start_ready(). post() and emit() queue their work for the main
// loop; the window calls touch GTK directly and therefore belong on the main thread.
class LinuxPlatform final : public Platform {
 public:
  LinuxPlatform(int argc, char** argv);
  ~LinuxPlatform() override;

  // ---- Platform
  std::string name() const override { return "linux"; }
  // Has to come before the first call that creates the application, which takes its id from here.
  void set_identity(const AppIdentity& identity) override;
  // True means another instance has been sent this command line and this process has nothing left
  // to start. False means it is the first instance, or that registration failed.
  bool hand_over_to_running_instance(const std::vector<std::string>& args, const std::string& cwd) override;
  // Blocks until the loop ends. The host is kept by pointer and must outlive the call.
  int run(Host& host) override;
  void post(std::function<void()> fn) override;
  // Returns to its caller; the loop ends afterwards, and run() then returns the code.
  void exit(int code) override;
  // Returns only when the new process image could not be started.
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

  // `target` is a window label, or "*" for every window. An unknown label is no error: the event
  // reaches no page.
  void emit(const std::string& target, const std::string& event, const Json& payload) override;

  void notify(const std::string& title, const std::string& body) override;
  void show_dialog(const DialogRequest& req, std::function<void(DialogAnswer)> done) override;
  Expected<void, std::string> open_uri(const std::string& uri) override;
  Expected<void, std::string> reveal_path(const std::string& path) override;
  Expected<void, std::string> create_tray(const TraySpec& spec) override;
  Expected<void, std::string> register_shortcut(const std::string& accelerator) override;
  void unregister_shortcut(const std::string& accelerator) override;
  // Read from this process's own command line; links from later launches go straight to the host.
  std::vector<std::string> initial_deep_links() const override;

  Expected<std::filesystem::path, std::string> home_dir() const override;
  Expected<std::filesystem::path, std::string> data_base_dir() const override;
  Expected<std::filesystem::path, std::string> config_base_dir() const override;
  Expected<std::filesystem::path, std::string> cache_base_dir() const override;
  // Empty when the program's own path is unknown.
  std::filesystem::path resources_dir() const override;

  std::string update_target() const override { return "linux"; }
  std::string update_arch() const override;
  Expected<HttpReply, std::string> update_fetch(const std::string& url, const Headers& headers,
                                                std::chrono::milliseconds timeout,
                                                const DownloadProgress& progress) override;
  Expected<void, std::string> verify_update(const Bytes& data, const std::string& signature,
                                            const std::string& public_key) override;
  Expected<void, std::string> install_update(const Bytes& data) override;

 private:
  // What test builds drive the program through (platform/linux/automation.h).
  friend struct LinuxPlatformAutomation;

  void ensure_application();
  // Takes a GApplicationCommandLine, either this process's own or one forwarded by a second
  // launch.
  void on_command_line(void* command_line);
  // Runs once, inside the loop, on the first local command line.
  void start_ready();

  std::unique_ptr<Core> core_;
  std::vector<std::string> argv_;
  // Points into the strings of argv_ and ends with a null, so it is valid only while argv_ stays
  // unchanged.
  std::vector<char*> argv_ptrs_;
  void* app_ = nullptr;  // GtkApplication
  // Turns true at the start of start_ready() and is not reset.
  bool ready_ = false;
  // Set by the first exit(); from then on exit_code_ is fixed and replaces the loop's status.
  bool quitting_ = false;
  int exit_code_ = 0;
};

}  // namespace nuvra::platform::linux_gtk
