// The platform interface: everything the program asks of the desktop (the
// main loop, windows and webviews, app events, dialogs, notifications, the
// system opener, tray, global shortcut, single instance, deep links, per-user
// folders, self-updates). The desktop reaches the program through Host
// (platform/host.h). Backends: platform/linux (GTK 3 + WebKitGTK) and
// platform/headless (scripted).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/desktop_services.h"
#include "platform/dialog.h"
#include "platform/update.h"
#include "platform/values.h"
#include "platform/window.h"
#include "runtime/expected.h"

namespace nuvra::platform {

class Host;

// What the platform needs to know of the program before anything runs: the
// single-instance id, the deep-link schemes it owns, its custom URI schemes.
struct AppIdentity {
  std::string identifier;  // the bundle identifier
  std::string product_name;
  std::string version;
  std::vector<std::string> deep_link_schemes;  // "nuvra"
  std::vector<std::string> uri_schemes;        // "nuvra-media"
  bool development = false;                    // developer tools
  std::vector<std::uint8_t> icon_rgba;         // the window icon
  int icon_width = 0, icon_height = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  virtual std::string name() const = 0;  // "linux", "headless"

  // Single instance: true when another instance took this launch over (the
  // arguments were handed to it); the caller then ends with status 0.
  virtual bool hand_over_to_running_instance(const std::vector<std::string>& args, const std::string& cwd) = 0;

  // Runs the main loop on the calling thread until exit(); returns the status.
  virtual int run(Host& host) = 0;
  // Queues fn on the main loop (any thread).
  virtual void post(std::function<void()> fn) = 0;
  virtual void exit(int code) = 0;
  // Ends this process and starts the program again with the same arguments.
  virtual void restart() = 0;

  // Windows (main thread).
  virtual Expected<void, std::string> create_window(const WindowConfig& cfg) = 0;
  virtual bool has_window(const std::string& label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual Expected<void, std::string> window_op(const std::string& label, WindowOp op) = 0;
  virtual Expected<WindowGeometry, std::string> window_state(const std::string& label) const = 0;
  virtual Expected<void, std::string> set_window_title(const std::string& label, const std::string& title) = 0;
  virtual Expected<void, std::string> set_always_on_top(const std::string& label, bool on) = 0;
  virtual Expected<void, std::string> set_window_geometry(const std::string& label, const WindowGeometry& g) = 0;
  virtual Expected<Appearance, std::string> window_appearance(const std::string& label) const = 0;
  // The colour behind the window's content, and the webview's own.
  virtual Expected<void, std::string> set_window_background(const std::string& label, Rgba color) = 0;
  virtual Expected<void, std::string> set_webview_background(const std::string& label, Rgba color) = 0;
  virtual Expected<void, std::string> set_progress_bar(const std::string& label, const ProgressBar& bar) = 0;

  // App events to the page: target is a window label, or "*" for every window.
  virtual void emit(const std::string& target, const std::string& event, const Json& payload) = 0;

  // System services.
  virtual void notify(const std::string& title, const std::string& body) = 0;
  // Shows the dialog on the main thread and answers once (main thread).
  virtual void show_dialog(const DialogRequest& req, std::function<void(DialogAnswer)> done) = 0;
  virtual Expected<void, std::string> open_uri(const std::string& uri) = 0;
  virtual Expected<void, std::string> reveal_path(const std::string& path) = 0;
  virtual Expected<void, std::string> create_tray(const TraySpec& spec) = 0;
  virtual Expected<void, std::string> register_shortcut(const std::string& accelerator) = 0;
  virtual void unregister_shortcut(const std::string& accelerator) = 0;
  virtual std::vector<std::string> initial_deep_links() const = 0;

  // Per-user folders (XDG on Linux), without the bundle identifier.
  virtual Expected<std::filesystem::path, std::string> home_dir() const = 0;
  virtual Expected<std::filesystem::path, std::string> data_base_dir() const = 0;
  virtual Expected<std::filesystem::path, std::string> config_base_dir() const = 0;
  virtual Expected<std::filesystem::path, std::string> cache_base_dir() const = 0;
  virtual std::filesystem::path resources_dir() const = 0;

  // ---- additions with defaults (a backend overrides what it provides)

  // Called once by the builder, before the plugins start.
  virtual void set_identity(const AppIdentity& /*identity*/) {}

  // False where windows are only records that nothing shows (the headless
  // host): their geometry is not worth keeping for a later run.
  virtual bool windows_are_shown() const { return true; }

  // Self-update: the feed's "{{target}}" and "{{arch}}", an HTTPS GET (any
  // thread; blocks), the check of a minisign signature (the signature file's
  // text and the Base64 public-key file), and the atomic replacement of the
  // program's own file. Unsupported by default.
  virtual std::string update_target() const { return name(); }
  virtual std::string update_arch() const { return "unknown"; }
  virtual Expected<HttpReply, std::string> update_fetch(const std::string& /*url*/, const Headers& /*headers*/,
                                                        std::chrono::milliseconds /*timeout*/,
                                                        const DownloadProgress& /*progress*/) {
    return make_unexpected(std::string("updates are not supported on this platform"));
  }
  virtual Expected<void, std::string> verify_update(const Bytes& /*data*/, const std::string& /*signature*/,
                                                    const std::string& /*public_key*/) {
    return make_unexpected(std::string("updates are not supported on this platform"));
  }
  virtual Expected<void, std::string> install_update(const Bytes& /*data*/) {
    return make_unexpected(std::string("updates are not supported on this platform"));
  }
};

}  // namespace nuvra::platform
