#include "framework/app.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "framework/core_commands.h"
#include "platform/desktop_services.h"
#include "platform/host.h"
#include "runtime/completion.h"
#include "runtime/runtime.h"
#include "runtime/text.h"

namespace nuvra::fw {

namespace {

class AppHost final : public platform::Host {
 public:
  explicit AppHost(App& app) : app_(app) {}
  void on_ready() override { app_.handle_ready(); }
  void on_ipc(platform::IpcCall call) override { app_.handle_ipc(std::move(call)); }
  bool on_window_event(const std::string& label, const platform::WindowEvent& ev) override {
    return app_.handle_window_event(label, ev);
  }
  void on_webview_event(const std::string& label, const platform::WindowEvent& ev) override {
    app_.handle_webview_event(label, ev);
  }
  void on_second_launch(std::vector<std::string> args, std::string cwd) override {
    Json payload = {{"args", args}, {"cwd", cwd}};
    app_.emit_internal("single-instance://second-launch", payload);
  }
  void on_deep_link(const std::string& payload) override { app_.emit_internal("deep-link://new-url", Json(payload)); }
  void on_tray_menu(const std::string& id) override { app_.emit_internal("tray://menu", Json(id)); }
  void on_tray_icon(const platform::TrayIconEvent& ev) override {
    Json j = {{"kind", int(ev.kind)}, {"button", int(ev.button)}, {"down", ev.button_down}};
    app_.emit_internal("tray://icon", j);
  }
  void on_shortcut(const std::string& accelerator, platform::ShortcutState state) override {
    app_.emit_internal("global-shortcut://event",
                       Json{{"shortcut", accelerator}, {"pressed", state == platform::ShortcutState::Pressed}});
  }
  void on_uri_request(const std::string& scheme, platform::UriRequest req, platform::UriResponder respond) override {
    app_.handle_uri_request(scheme, std::move(req), std::move(respond));
  }
  platform::AssetResponse serve_asset(const std::string& path) override { return app_.assets().serve(path); }

 private:
  App& app_;
};

}  // namespace

// ---- Builder -------------------------------------------------------------------

Builder& Builder::plugin(std::unique_ptr<Plugin> p) {
  parts_.plugins.push_back(std::move(p));
  return *this;
}

Builder& Builder::register_asynchronous_uri_scheme_protocol(std::string scheme, UriSchemeHandler handler) {
  parts_.schemes.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler h) {
  parts_.window_event = std::move(h);
  return *this;
}

Builder& Builder::on_webview_event(WebviewEventHandler h) {
  parts_.webview_event = std::move(h);
  return *this;
}

Builder& Builder::setup(SetupHook h) {
  parts_.setup = std::move(h);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler h) {
  parts_.invoke_handler = std::move(h);
  return *this;
}

Builder& Builder::on_exit(ExitHook h) {
  parts_.exit = std::move(h);
  return *this;
}

Expected<std::shared_ptr<App>, std::string> Builder::build(const Config& config, const EmbeddedBundle& bundle,
                                                           platform::Platform& platform,
                                                           std::vector<std::string> args) {
  if (!bundle.find("/index.html")) return make_unexpected(std::string("the embedded bundle has no index.html"));
  platform::AppIdentity identity;
  identity.identifier = config.identifier;
  identity.product_name = config.product_name;
  identity.version = config.version;
  identity.deep_link_schemes = config.deep_link_schemes;
  for (const auto& [scheme, handler] : parts_.schemes) identity.uri_schemes.push_back(scheme);
  identity.development = config.development;
  identity.icon_rgba = config.icon_rgba;
  identity.icon_width = config.icon_width;
  identity.icon_height = config.icon_height;
  platform.set_identity(identity);
  auto app = std::make_shared<App>(config, bundle, platform, std::move(parts_), std::move(args));
  for (auto& p : app->plugins_for_init()) p->initialize(*app);
  return app;
}

// ---- App -----------------------------------------------------------------------

App::App(const Config& config, const EmbeddedBundle& bundle, platform::Platform& platform, AppParts parts,
         std::vector<std::string> args)
    : config_(config),
      platform_(platform),
      parts_(std::move(parts)),
      args_(std::move(args)),
      assets_(bundle, config.active_csp()),
      permissions_(config.grants),
      main_thread_(std::this_thread::get_id()) {}

App::~App() = default;

std::vector<Plugin*> App::plugins_for_init() {
  std::vector<Plugin*> out;
  for (auto& p : parts_.plugins) out.push_back(p.get());
  return out;
}

Plugin* App::plugin(std::string_view name) {
  for (auto& p : parts_.plugins) {
    if (p->name() == name) return p.get();
  }
  return nullptr;
}

int App::run() {
  main_thread_ = std::this_thread::get_id();
  running_.store(true);
  AppHost host(*this);
  int code = platform_.run(host);
  running_.store(false);
  {
    std::lock_guard lk(post_mu_);
    loop_ended_ = true;
  }
  for (auto& p : parts_.plugins) p->on_exit(*this);
  if (parts_.exit) parts_.exit(*this);
  return code;
}

void App::run_on_main(std::function<void()> fn) {
  std::lock_guard lk(post_mu_);
  if (!loop_ended_) platform_.post(std::move(fn));
}

// ---- events

void App::emit(const std::string& event, const Json& payload) {
  platform_.emit("*", event, payload);
  emit_internal(event, payload);
}

void App::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  platform_.emit(label, event, payload);
}

void App::emit_internal(const std::string& event, const Json& payload) {
  std::vector<EventListener> fns;
  {
    std::lock_guard lk(listeners_mu_);
    for (auto& [id, l] : listeners_) {
      if (l.first == event) fns.push_back(l.second);
    }
  }
  for (auto& fn : fns) {
    // A desktop handler that fails must not take the event loop with it.
    try {
      fn(payload);
    } catch (...) {
    }
  }
}

std::uint64_t App::listen(const std::string& event, EventListener fn) {
  std::lock_guard lk(listeners_mu_);
  auto id = next_listener_++;
  listeners_.emplace(id, std::make_pair(event, std::move(fn)));
  return id;
}

// ---- windows

bool App::has_window(const std::string& label) {
  return on_main([&] { return platform_.has_window(label); });
}

Expected<void, std::string> App::window_op(const std::string& label, platform::WindowOp op) {
  return on_main([&] { return platform_.window_op(label, op); });
}

Expected<void, std::string> App::set_background(const std::string& label, platform::Rgba color) {
  return on_main([&]() -> Expected<void, std::string> {
    auto window = platform_.set_window_background(label, color);
    auto view = platform_.set_webview_background(label, color);
    return window ? view : window;
  });
}

// ---- system services

void App::notify(const std::string& title, const std::string& body) {
  on_main([&] { platform_.notify(title, body); });
}

rt::Task<platform::DialogAnswer> App::show_dialog(platform::DialogRequest req) {
  // Held only by the platform's side: dropped unanswered, it dismisses.
  struct Answer {
    explicit Answer(rt::Completion<platform::DialogAnswer> d) : done(std::move(d)) {}
    Answer(const Answer&) = delete;
    ~Answer() { done.complete(std::nullopt); }
    rt::Completion<platform::DialogAnswer> done;
  };
  rt::Completion<platform::DialogAnswer> done;
  auto answer = std::make_shared<Answer>(done);
  run_on_main([this, req = std::move(req), answer] {
    platform_.show_dialog(req, [answer](platform::DialogAnswer a) { answer->done.complete(std::move(a)); });
  });
  answer.reset();
  co_return co_await done;
}

Expected<void, std::string> App::open_uri(const std::string& uri) {
  return on_main([&] { return platform_.open_uri(uri); });
}

Expected<void, std::string> App::reveal_path(const std::string& path) {
  return on_main([&] { return platform_.reveal_path(path); });
}

void App::exit(int code) {
  run_on_main([this, code] { platform_.exit(code); });
}

void App::restart() {
  run_on_main([this] {
    for (auto& p : parts_.plugins) p->on_exit(*this);
    if (parts_.exit) parts_.exit(*this);
    platform_.restart();
  });
}

// ---- folders

Expected<std::filesystem::path, std::string> App::app_data_dir() const {
  auto b = platform_.data_base_dir();
  if (!b) return b;
  return *b / config_.identifier;
}

Expected<std::filesystem::path, std::string> App::app_config_dir() const {
  auto b = platform_.config_base_dir();
  if (!b) return b;
  return *b / config_.identifier;
}

Expected<std::filesystem::path, std::string> App::app_cache_dir() const {
  auto b = platform_.cache_base_dir();
  if (!b) return b;
  return *b / config_.identifier;
}

std::filesystem::path App::resource_dir() const { return platform_.resources_dir(); }

// ---- host entry points

void App::handle_ready() {
  main_thread_ = std::this_thread::get_id();
  if (auto r = platform_.create_window(config_.main_window); !r) {
    std::fprintf(stderr, "could not create the main window: %s\n", r.error().c_str());
  }
  for (auto& p : parts_.plugins) p->on_ready(*this);
  if (parts_.setup) {
    auto r = parts_.setup(*this);
    if (!r) {
      // A fatal stop, like the other failures of start-up (status 101).
      std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
      std::fflush(stderr);
      std::fflush(stdout);
      std::_Exit(101);
    }
  }
}

void App::handle_ipc(platform::IpcCall call) {
  Invoke inv;
  inv.command = std::move(call.command);
  inv.body = std::move(call.body);
  inv.headers = std::move(call.headers);
  inv.window_label = std::move(call.window_label);
  inv.local_content = call.local_content;
  inv.repeated_names = std::move(call.repeated_names);
  inv.tag = call.tag;
  inv.app = shared_from_this();
  inv.responder = Responder(std::move(call.answer));
  inv.resolve_channel = std::move(call.channel);
  // Runs on the event loop: whatever fails in here answers the call (its
  // responder goes with the unwinding) and the loop goes on.
  try {
    if (inv.command.rfind("plugin:", 0) == 0) {
      handle_framework_command(std::move(inv));
      return;
    }
    if (parts_.invoke_handler && parts_.invoke_handler(inv)) return;
    inv.responder.reject_text("Command " + rt::text_prefix(inv.command) + " not found");
  } catch (...) {
  }
}

void App::handle_framework_command(Invoke inv) {
  // "plugin:<group>|<command>"
  const std::string& name = inv.command;
  auto bar = name.find('|');
  if (bar == std::string::npos) {
    inv.responder.reject_text("Command " + rt::text_prefix(name) + " not found");
    return;
  }
  std::string group = name.substr(7, bar - 7);
  std::string cmd = name.substr(bar + 1);
  if (!permissions_.allowed(name, inv.window_label, inv.local_content)) {
    inv.responder.reject_text(group + "." + cmd + " not allowed");
    return;
  }
  if (handle_core_command(*this, group, cmd, inv)) return;
  if (Plugin* p = plugin(group)) {
    if (p->handle(*this, cmd, inv)) return;
  }
  if (!inv.responder.answered()) inv.responder.reject_text(group + "." + cmd + " is not supported on this platform");
}

bool App::handle_window_event(const std::string& label, const platform::WindowEvent& ev) {
  for (auto& p : parts_.plugins) p->on_window_event(*this, label, ev);
  return parts_.window_event ? parts_.window_event(*this, label, ev) : false;
}

void App::handle_webview_event(const std::string& label, const platform::WindowEvent& ev) {
  if (parts_.webview_event) parts_.webview_event(*this, label, ev);
}

void App::handle_uri_request(const std::string& scheme, platform::UriRequest req, platform::UriResponder respond) {
  for (auto& [name, handler] : parts_.schemes) {
    if (name == scheme) {
      handler(shared_from_this(), std::move(req), std::move(respond));
      return;
    }
  }
  respond(platform::UriResponse{404, {}, {}});
}

}  // namespace nuvra::fw
