// The application: what the builder assembled (plugins, managed states, URI
// schemes, handlers, configuration, bundle) over one platform. The App handle
// is how commands and background tasks reach windows, events, dialogs,
// folders and the system; every window operation runs on the main thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/assets.h"
#include "framework/config.h"
#include "framework/invoke.h"
#include "framework/permissions.h"
#include "framework/state_store.h"
#include "platform/bridge.h"
#include "platform/dialog.h"
#include "platform/platform.h"
#include "platform/uri_scheme.h"
#include "platform/window.h"
#include "runtime/expected.h"
#include "runtime/task.h"

namespace nuvra::fw {

class App;

// A plugin: its name ("single-instance", "deep-link", …), its start-up work
// and its own commands ("plugin:<name>|<command>").
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual void initialize(App& /*app*/) {}
  // Runs once the main window exists, before the setup hook.
  virtual void on_ready(App& /*app*/) {}
  virtual void on_window_event(App& /*app*/, const std::string& /*label*/, const platform::WindowEvent& /*ev*/) {}
  // Handles "plugin:<name>|<command>"; false when the plugin has no such command.
  virtual bool handle(App& /*app*/, const std::string& /*command*/, Invoke& /*inv*/) { return false; }
  virtual void on_exit(App& /*app*/) {}
};

using InvokeHandler = std::function<bool(Invoke& inv)>;
using SetupHook = std::function<Expected<void, std::string>(App& app)>;
// Returns true when it took over the default action (cancelled a close).
using WindowEventHandler = std::function<bool(App& app, const std::string& label, const platform::WindowEvent& ev)>;
using WebviewEventHandler = std::function<void(App& app, const std::string& label, const platform::WindowEvent& ev)>;
using UriSchemeHandler =
    std::function<void(const std::shared_ptr<App>& app, platform::UriRequest req, platform::UriResponder respond)>;
using EventListener = std::function<void(const Json& payload)>;
// The program's own end work: once when the loop has ended and before a
// restart, after the plugins' on_exit.
using ExitHook = std::function<void(App& app)>;

struct AppParts {
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::vector<std::pair<std::string, UriSchemeHandler>> schemes;
  InvokeHandler invoke_handler;
  SetupHook setup;
  WindowEventHandler window_event;
  WebviewEventHandler webview_event;
  ExitHook exit;
  std::shared_ptr<StateStore> states = std::make_shared<StateStore>();
};

class Builder {
 public:
  Builder& plugin(std::unique_ptr<Plugin> p);
  // False when a state of this type is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    return parts_.states->manage(std::move(state));
  }
  Builder& register_asynchronous_uri_scheme_protocol(std::string scheme, UriSchemeHandler handler);
  Builder& on_window_event(WindowEventHandler h);
  Builder& on_webview_event(WebviewEventHandler h);
  Builder& setup(SetupHook h);
  Builder& invoke_handler(InvokeHandler h);
  Builder& on_exit(ExitHook h);

  // Builds the application over `platform`. `args` is the command line.
  Expected<std::shared_ptr<App>, std::string> build(const Config& config, const EmbeddedBundle& bundle,
                                                    platform::Platform& platform, std::vector<std::string> args);

 private:
  AppParts parts_;
};

class App : public std::enable_shared_from_this<App> {
 public:
  App(const Config& config, const EmbeddedBundle& bundle, platform::Platform& platform, AppParts parts,
      std::vector<std::string> args);
  ~App();

  // Runs the event loop on this thread until the program exits; the status.
  int run();

  const Config& config() const { return config_; }
  StateStore& state() { return *parts_.states; }
  platform::Platform& platform() { return platform_; }
  const AssetServer& assets() const { return assets_; }
  const std::vector<std::string>& args() const { return args_; }
  Plugin* plugin(std::string_view name);

  // ---- threads
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // Queues fn for the main loop; dropped once the loop has ended.
  void run_on_main(std::function<void()> fn);
  // Runs fn on the main thread and waits for it (at once when already there).
  template <class F>
  auto on_main(F&& fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (on_main_thread() || !running_.load()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto fut = task->get_future();
    run_on_main([task] { (*task)(); });
    return fut.get();
  }

  // ---- events
  void emit(const std::string& event, const Json& payload);
  void emit_to(const std::string& label, const std::string& event, const Json& payload);
  // Delivers to the program's own listeners only (plugin events such as
  // "deep-link://new-url"); emit() also reaches them.
  void emit_internal(const std::string& event, const Json& payload);
  std::uint64_t listen(const std::string& event, EventListener fn);

  // ---- windows (any thread; performed on the main thread)
  bool has_window(const std::string& label);
  Expected<void, std::string> window_op(const std::string& label, platform::WindowOp op);
  // The window's background colour, then its webview's; both are tried, the
  // first failure is the result.
  Expected<void, std::string> set_background(const std::string& label, platform::Rgba color);

  // ---- system services
  void notify(const std::string& title, const std::string& body);
  // Shows a dialog; the task resumes with the answer and holds no thread
  // meanwhile. A dialog the platform drops unanswered (it is ending) counts
  // as dismissed.
  rt::Task<platform::DialogAnswer> show_dialog(platform::DialogRequest req);
  Expected<void, std::string> open_uri(const std::string& uri);
  Expected<void, std::string> reveal_path(const std::string& path);
  void exit(int code);
  void restart();

  // ---- folders: the platform's base folders joined with the identifier
  Expected<std::filesystem::path, std::string> app_data_dir() const;
  Expected<std::filesystem::path, std::string> app_config_dir() const;
  Expected<std::filesystem::path, std::string> app_cache_dir() const;
  std::filesystem::path resource_dir() const;

  // ---- entry points used by the platform host
  void handle_ipc(platform::IpcCall call);
  void handle_ready();
  bool handle_window_event(const std::string& label, const platform::WindowEvent& ev);
  void handle_webview_event(const std::string& label, const platform::WindowEvent& ev);
  void handle_uri_request(const std::string& scheme, platform::UriRequest req, platform::UriResponder respond);
  std::vector<Plugin*> plugins_for_init();

 private:
  void handle_framework_command(Invoke inv);

  const Config& config_;
  platform::Platform& platform_;
  AppParts parts_;
  std::vector<std::string> args_;
  AssetServer assets_;
  Permissions permissions_;
  std::thread::id main_thread_;
  std::atomic<bool> running_{false};
  // Set once the loop has ended: later posts are dropped, since the platform
  // they would reach may already be gone.
  std::mutex post_mu_;
  bool loop_ended_ = false;

  std::mutex listeners_mu_;
  std::uint64_t next_listener_ = 1;
  std::map<std::uint64_t, std::pair<std::string, EventListener>> listeners_;
};

}  // namespace nuvra::fw
