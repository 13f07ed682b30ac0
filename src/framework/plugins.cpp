/*
 * Implements the plugins that need little code of their own and the factories that create them.
 * Plugins either answer commands in handle, where false means the command is not theirs, or
 * subscribe to platform events in initialize and pass them to the program's callback. The platform
 * does the desktop work.
 */
#include "framework/plugins.h"

#include <unistd.h>

#include <climits>

#include "platform/desktop_services.h"

namespace nuvra::fw {

namespace {

// Empty when getcwd fails, so a launch without a readable folder still goes on.
std::string current_dir() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

class SingleInstance final : public Plugin {
 public:
  explicit SingleInstance(SecondLaunchCallback cb) : cb_(std::move(cb)) {}
  std::string name() const override { return "single-instance"; }
  void initialize(App& app) override {
    // Comes before the listener: a process that hands its arguments over ends here, and _Exit
    // skips destructors and exit handlers.
    if (app.platform().hand_over_to_running_instance(app.args(), current_dir())) std::_Exit(0);
    // The listener keeps this and app by reference, so both must outlive the subscription.
    app.listen("single-instance://second-launch", [this, &app](const Json& p) {
      if (cb_) cb_(app, p.value("args", std::vector<std::string>{}), p.value("cwd", std::string()));
    });
  }

 private:
  SecondLaunchCallback cb_;
};

class DeepLink final : public Plugin {
 public:
  std::string name() const override { return "deep-link"; }
  bool handle(App& app, const std::string& command, Invoke& inv) override {
    if (command != "get_current") return false;
    auto urls = app.platform().initial_deep_links();
    // With no initial link the page gets null, not an empty array.
    inv.responder.resolve(urls.empty() ? Json(nullptr) : Json(urls));
    return true;
  }
};

// Plugins whose commands the page is not granted: the program's own commands
// reach their facilities.
class Simple final : public Plugin {
 public:
  explicit Simple(std::string n) : name_(std::move(n)) {}
  std::string name() const override { return name_; }

 private:
  std::string name_;
};

class Process final : public Plugin {
 public:
  std::string name() const override { return "process"; }
  bool handle(App& app, const std::string& command, Invoke& inv) override {
    if (command == "exit") {
      // Stays 0 when the body is no object or "code" is missing or not an integer, such as "3" or
      // 2.5.
      int code = 0;
      if (const Json* b = inv.json_body(); b && b->is_object()) {
        auto it = b->find("code");
        if (it != b->end() && it->is_number_integer()) code = int(it->get<std::int64_t>());
      }
      // Answered before the exit is requested, so the page's call is settled first; restart keeps
      // the same order.
      inv.responder.resolve(nullptr);
      app.exit(code);
      return true;
    }
    if (command == "restart") {
      inv.responder.resolve(nullptr);
      app.restart();
      return true;
    }
    return false;
  }
};

class GlobalShortcut final : public Plugin {
 public:
  explicit GlobalShortcut(ShortcutHandler h) : h_(std::move(h)) {}
  std::string name() const override { return "global-shortcut"; }
  void initialize(App& app) override {
    app.listen("global-shortcut://event", [this, &app](const Json& p) {
      if (!h_) return;
      // An event without "pressed" counts as a release.
      auto state = p.value("pressed", false) ? platform::ShortcutState::Pressed : platform::ShortcutState::Released;
      h_(app, p.value("shortcut", std::string()), state);
    });
  }

 private:
  ShortcutHandler h_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(SecondLaunchCallback cb) {
  return std::make_unique<SingleInstance>(std::move(cb));
}
std::unique_ptr<Plugin> deep_link_plugin() { return std::make_unique<DeepLink>(); }
std::unique_ptr<Plugin> notification_plugin() { return std::make_unique<Simple>("notification"); }
std::unique_ptr<Plugin> opener_plugin() { return std::make_unique<Simple>("opener"); }
std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<Simple>("dialog"); }
std::unique_ptr<Plugin> process_plugin() { return std::make_unique<Process>(); }
std::unique_ptr<Plugin> global_shortcut_plugin(ShortcutHandler h) {
  return std::make_unique<GlobalShortcut>(std::move(h));
}

Expected<void, std::string> register_global_shortcut(App& app, const std::string& accelerator) {
  // The lambda borrows app and accelerator, so it must have run by the time this returns.
  return app.on_main([&] { return app.platform().register_shortcut(accelerator); });
}

}  // namespace nuvra::fw
