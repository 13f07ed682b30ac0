/*
 * Runs the program on one GtkApplication and passes its events to the Host. The constructor keeps
 * a copy of the command line, and the application object is created on first need from the
 * identity set before it. run() enters the main loop, where the first command line leads to
 * start_ready(), which builds the web context, media server and schemes before the host hears that
 * it is ready; later command lines from other processes are reported as second launches. Window
 * calls look up their label in the shared Core and hand the work to the native helpers. Leaving
 * goes through exit(), which ends the loop, or restart(), which replaces the process.
 */
#include "platform/linux/linux_platform.h"

#include <glib-unix.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/deep_links.h"
#include "platform/desktop_services.h"
#include "platform/dialog.h"
#include "platform/host.h"
#include "platform/linux/automation.h"
#include "platform/linux/bridge_script.h"
#include "platform/linux/core.h"
#include "platform/linux/desktop_services.h"
#include "platform/linux/ipc_rules.h"
#include "platform/linux/media_server.h"
#include "platform/linux/minisign.h"
#include "platform/linux/schemes.h"
#include "platform/linux/self_replace.h"
#include "platform/linux/update_fetch.h"
#include "platform/linux/webview.h"
#include "platform/linux/window.h"
#include "platform/uri_scheme.h"
#include "platform/window.h"
#include "platform/xdg.h"
#include "runtime/text.h"

namespace nuvra::platform::linux_gtk {

// The function moves to the heap because it outlives this call; the source's destroy callback
// frees it, whether or not it ever ran. The default priority puts it level with ordinary events
// instead of behind them, as the usual idle priority would.
void post_to_main(std::function<void()> fn) {
  auto* f = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        // An exception must not unwind through GLib's C frames, so a failing task is reported here
        // and the loop goes on.
        try {
          (*static_cast<std::function<void()>*>(p))();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "nuvra: main-loop task failed: %s\n", e.what());
        }
        // Runs once: removing the source also triggers the delete below.
        return G_SOURCE_REMOVE;
      },
      f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

namespace {

GApplication* gapp(void* p) { return G_APPLICATION(p); }

std::string json_array_text(const std::vector<std::string>& v) { return js_value(Json(v)); }

}  // namespace

LinuxPlatform::LinuxPlatform(int argc, char** argv) : core_(std::make_unique<Core>()) {
  for (int i = 0; i < argc; ++i) argv_.emplace_back(argv[i]);
  // Pointers are taken only after argv_ is complete. Growing the vector moves its strings, and a
  // short string keeps its characters inside the object, so earlier pointers would dangle. For the
  // same reason argv_ must not change later.
  for (auto& a : argv_) argv_ptrs_.push_back(a.data());
  // execv in restart() needs the closing null. It is not an argument, so counts come from
  // argv_.size(), not from argv_ptrs_.
  argv_ptrs_.push_back(nullptr);
  // Both values are fresh in each process: a key of 64 hex digits, and a callback name of
  // "__nuvra_" plus 16, which emit() builds its scripts with.
  core_->invoke_key = random_hex(32);
  core_->callback = "__nuvra_" + random_hex(8);
}

// Defined here, where Core is a complete type, because the unique_ptr has to delete it.
LinuxPlatform::~LinuxPlatform() = default;

void LinuxPlatform::set_identity(const AppIdentity& identity) { core_->identity = identity; }

void LinuxPlatform::ensure_application() {
  if (app_) return;
  const std::string& id = core_->identity.identifier;
  // The identifier is read only now, so a later set_identity() no longer changes the application's
  // id. An invalid identifier gives an application without an id, which GApplication runs without
  // single-instance handling.
  app_ = gtk_application_new(g_application_id_is_valid(id.c_str()) ? id.c_str() : nullptr,
                             G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app_, "command-line", G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cl, gpointer self) {
                     static_cast<LinuxPlatform*>(self)->on_command_line(cl);
                     return 0;
                   }),
                   this);
}

// Both parameters are ignored: GApplication sends the stored argv_ and the process's own working
// directory. When this returns false, the application object stays and run() uses it again.
bool LinuxPlatform::hand_over_to_running_instance(const std::vector<std::string>&, const std::string&) {
  ensure_application();
  g_autoptr(GError) err = nullptr;
  // Without the session bus there is nobody to hand over to.
  if (!g_application_register(gapp(app_), nullptr, &err)) return false;
  if (!g_application_get_is_remote(gapp(app_))) return false;
  // The running instance receives this command line and working directory.
  g_application_run(gapp(app_), int(argv_.size()), argv_ptrs_.data());
  return true;
}

int LinuxPlatform::run(Host& host) {
  // Set before the loop starts, since start_ready() calls the host without a null check.
  core_->host = &host;
  ensure_application();
  // A closed session (SIGTERM, SIGHUP) or Ctrl+C ends the program as the
  // tray's Quit does, on the main loop; a second one changes nothing.
  auto on_signal = +[](gpointer self) -> gboolean {
    static_cast<LinuxPlatform*>(self)->exit(0);
    return G_SOURCE_CONTINUE;
  };
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_signal, this);
  int status = g_application_run(gapp(app_), int(argv_.size()), argv_ptrs_.data());
  // Once exit() was called its code wins over the loop's own status: exit(3) makes run() return 3.
  return quitting_ ? exit_code_ : status;
}

void LinuxPlatform::on_command_line(void* p) {
  auto* cl = static_cast<GApplicationCommandLine*>(p);
  // A local command line is this process's own start. ready_ keeps the setup from running twice.
  if (!g_application_command_line_get_is_remote(cl)) {
    if (!ready_) start_ready();
    return;
  }
  // A second launch.
  int argc = 0;
  g_auto(GStrv) argv = g_application_command_line_get_arguments(cl, &argc);
  // Copies the texts, since the GLib array is freed when this function returns.
  std::vector<std::string> args(argv, argv + argc);
  const gchar* cwd = g_application_command_line_get_cwd(cl);
  if (!core_->host) return;
  // The host gets the full argument list first and then, separately, just the deep links in it as
  // a JSON array.
  core_->host->on_second_launch(args, cwd ? cwd : "");
  auto links = deep_links_in(args, core_->identity.deep_link_schemes);
  if (!links.empty()) core_->host->on_deep_link(json_array_text(links));
}

void LinuxPlatform::start_ready() {
  // Set before anything else so that the host may already create windows from on_ready();
  // create_window() refuses while this is false.
  ready_ = true;
  // Without this hold GApplication would end the loop as soon as no window is open. Nothing here
  // releases it, so the program lives on without windows until exit().
  g_application_hold(gapp(app_));
  g_set_application_name(core_->identity.product_name.c_str());

  auto data = xdg::data(), cache = xdg::cache();
  std::string id = core_->identity.identifier;
  // A folder that cannot be determined is passed as null, which leaves that choice to WebKit.
  // Otherwise the two folders are "<data>/<identifier>/webview" and
  // "<cache>/<identifier>/webview". The last null ends the property list.
  g_autoptr(WebKitWebsiteDataManager) dm = webkit_website_data_manager_new(
      "base-data-directory", data ? (*data / id / "webview").c_str() : nullptr, "base-cache-directory",
      cache ? (*cache / id / "webview").c_str() : nullptr, nullptr);
  core_->context = webkit_web_context_new_with_website_data_manager(dm);
  if (core_->automation) {
    for (auto& [cert, host] : core_->automation->allowed_certificates) {
      webkit_web_context_allow_tls_certificate_for_host(core_->context, cert.get(), host.c_str());
    }
    // The context has taken the exceptions by now, so the list is not needed again.
    core_->automation->allowed_certificates.clear();
  }
  // Every download the context starts is cancelled at once.
  g_signal_connect(core_->context, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer) { webkit_download_cancel(d); }),
                   nullptr);

  if (!core_->identity.uri_schemes.empty()) {
    Core* core = core_.get();
    // The server gets two callbacks: one answers a request for a custom scheme, the other lets it
    // move work to the main loop. The captured Core pointer stays valid because Core owns the
    // server.
    core_->media = std::make_unique<MediaServer>(
        core_->identity.uri_schemes,
        [core](const std::string& scheme, UriRequest req, UriResponder respond) {
          handle_uri_request(*core, scheme, std::move(req), std::move(respond));
        },
        [](std::function<void()> fn) { post_to_main(std::move(fn)); });
    // A failed start does not stop the program. media is then null, as it is when no custom
    // schemes are configured, so its users have to allow for that.
    if (auto r = core_->media->start(); !r) {
      std::fprintf(stderr, "nuvra: the media server did not start: %s\n", r.error().c_str());
      core_->media.reset();
    }
  }
  // Done before on_ready(), so the schemes exist before the host can open its first window.
  register_schemes(*core_);

  // The standard quit accelerator.
  g_autoptr(GSimpleAction) quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(
      quit, "activate",
      G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) { static_cast<LinuxPlatform*>(self)->exit(0); }), this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(quit));
  const gchar* accels[] = {"<Primary>q", nullptr};
  // Actions added to the application's own map are addressed with the "app." prefix, hence
  // "app.quit" for the action "quit".
  gtk_application_set_accels_for_action(GTK_APPLICATION(app_), "app.quit", accels);

  // Readiness comes before the links of the first launch, so the host can have its windows in
  // place when on_deep_link() arrives.
  core_->host->on_ready();
  auto links = initial_deep_links();
  if (!links.empty()) core_->host->on_deep_link(json_array_text(links));
  if (core_->automation && core_->automation->ready_observer) core_->automation->ready_observer();
}

void LinuxPlatform::post(std::function<void()> fn) { post_to_main(std::move(fn)); }

void LinuxPlatform::exit(int code) {
  // The first code is kept: after exit(0) from a signal, a later exit(1) still ends with 0.
  if (!quitting_) {
    quitting_ = true;
    exit_code_ = code;
  }
  if (app_) g_application_quit(gapp(app_));
}

void LinuxPlatform::restart() {
  // Let go of the single-instance name first, so the new process owns it.
  if (app_) {
    if (GDBusConnection* bus = g_application_get_dbus_connection(gapp(app_))) {
      // Waits at most 2000 ms and ignores failure, so a stuck bus delays the restart but does not
      // prevent it.
      [[maybe_unused]] g_autoptr(GVariant) released =
          g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "ReleaseName", g_variant_new("(s)", core_->identity.identifier.c_str()),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
  }
  // execv drops whatever is still in the stdio buffers, so they are written out first.
  std::fflush(stdout);
  std::fflush(stderr);
  const auto& exe = own_executable();
  // On success this never returns: the new image takes over the same process with the original
  // arguments.
  execv(exe.c_str(), argv_ptrs_.data());
  std::fprintf(stderr, "nuvra: restart failed: %s\n", std::strerror(errno));
  // This is the member function, not the C one: it asks the loop to end with code 1, and returns.
  exit(1);
}

// ---- windows

Expected<void, std::string> LinuxPlatform::create_window(const WindowConfig& cfg) {
  if (!ready_) return make_unexpected(std::string("the desktop is not ready"));
  return create_native_window(*core_, GTK_APPLICATION(app_), cfg);
}

bool LinuxPlatform::has_window(const std::string& label) const { return core_->find(label) != nullptr; }

std::vector<std::string> LinuxPlatform::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : core_->windows) out.push_back(label);
  return out;
}

Expected<void, std::string> LinuxPlatform::window_op(const std::string& label, WindowOp op) {
  auto* w = core_->find(label);
  if (!w) return make_unexpected(std::string("window not found"));
  return native_window_op(*w, op);
}

Expected<WindowGeometry, std::string> LinuxPlatform::window_state(const std::string& label) const {
  auto* w = core_->find(label);
  if (!w) return make_unexpected(std::string("window not found"));
  return native_window_state(*w);
}

Expected<void, std::string> LinuxPlatform::set_window_title(const std::string& label, const std::string& title) {
  auto* w = core_->find(label);
  if (!w) return make_unexpected(std::string("window not found"));
  gtk_window_set_title(w->window, title.c_str());
  return {};
}

Expected<void, std::string> LinuxPlatform::set_always_on_top(const std::string& label, bool on) {
  auto* w = core_->find(label);
  if (!w) return make_unexpected(std::string("window not found"));
  gtk_window_set_keep_above(w->window, on);
  // The GTK call is only a request to the window manager; the flag records what was asked for.
  w->always_on_top = on;
  return {};
}

Expected<void, std::string> LinuxPlatform::set_window_geometry(const std::string& label, const WindowGeometry& g) {
  auto* w = core_->find(label);
  if (!w) return make_unexpected(std::string("window not found"));
  apply_native_geometry(*w, g);
  return {};
}

Expected<Appearance, std::string> LinuxPlatform::window_appearance(const std::string& label) const {
  // The label is only checked for existence; the answer is the same for all windows.
  if (!core_->find(label)) return make_unexpected(std::string("window not found"));
  return system_appearance();
}

Expected<void, std::string> LinuxPlatform::set_window_background(const std::string& label, Rgba color) {
  auto* w = core_->find(label);
  if (!w) return make_unexpected(std::string("window not found"));
  set_native_window_background(*w, color);
  return {};
}

Expected<void, std::string> LinuxPlatform::set_webview_background(const std::string& label, Rgba color) {
  auto* w = core_->find(label);
  if (!w) return make_unexpected(std::string("window not found"));
  set_native_webview_background(*w, color);
  return {};
}

Expected<void, std::string> LinuxPlatform::set_progress_bar(const std::string& label, const ProgressBar& bar) {
  if (!core_->find(label)) return make_unexpected(std::string("window not found"));
  // The bar belongs to the launcher entry rather than to one window. The connection is null before
  // the application exists or without a session bus.
  return show_launcher_progress(app_ ? g_application_get_dbus_connection(gapp(app_)) : nullptr, bar);
}

void LinuxPlatform::emit(const std::string& target, const std::string& event, const Json& payload) {
  // Built once, before returning, and shared by all target windows, so the queued task needs no
  // reference to the caller's payload.
  auto script = std::make_shared<std::string>(app_event_script(core_->callback, event, payload));
  Core* core = core_.get();
  // The value itself only for a test build's observer (hooks are set before the loop runs).
  std::shared_ptr<Json> observed;
  if (core->automation && core->automation->emit_observer) observed = std::make_shared<Json>(payload);
  post_to_main([core, target, event, script, observed] {
    if (observed) core->automation->emit_observer(target, event, *observed);
    // Windows are matched when the task runs, not when emit() is called: one closed in between is
    // skipped, and one opened in between is reached.
    for (auto& [label, w] : core->windows) {
      if (target == "*" || target == label) run_in_page(*w, *script);
    }
  });
}

// ---- system services

void LinuxPlatform::notify(const std::string& title, const std::string& body) {
  send_notification(core_->identity.product_name, title, body);
}

void LinuxPlatform::show_dialog(const DialogRequest& req, std::function<void(DialogAnswer)> done) {
  show_file_dialog(*core_, req, std::move(done));
}

Expected<void, std::string> LinuxPlatform::open_uri(const std::string& uri) { return open_with_default_app(uri); }

Expected<void, std::string> LinuxPlatform::reveal_path(const std::string& path) { return reveal_in_file_manager(path); }

Expected<void, std::string> LinuxPlatform::create_tray(const TraySpec& spec) {
  return create_app_indicator(*core_, spec);
}

Expected<void, std::string> LinuxPlatform::register_shortcut(const std::string& accelerator) {
  return bind_global_shortcut(*core_, accelerator);
}

void LinuxPlatform::unregister_shortcut(const std::string& accelerator) { unbind_global_shortcut(accelerator); }

std::vector<std::string> LinuxPlatform::initial_deep_links() const {
  return deep_links_in(argv_, core_->identity.deep_link_schemes);
}

// ---- folders

Expected<std::filesystem::path, std::string> LinuxPlatform::home_dir() const { return xdg::home(); }
Expected<std::filesystem::path, std::string> LinuxPlatform::data_base_dir() const { return xdg::data(); }
Expected<std::filesystem::path, std::string> LinuxPlatform::config_base_dir() const { return xdg::config(); }
Expected<std::filesystem::path, std::string> LinuxPlatform::cache_base_dir() const { return xdg::cache(); }

std::filesystem::path LinuxPlatform::resources_dir() const {
  const auto& exe = own_executable();
  // For "/opt/app/bin" this is "/opt/app/resources"; an unknown executable gives an empty path
  // rather than a relative "resources".
  return exe.empty() ? std::filesystem::path() : exe.parent_path() / "resources";
}

// ---- updates

std::string LinuxPlatform::update_arch() const {
  struct utsname u {};
  if (uname(&u) != 0) return "unknown";
  return u.machine;
}

Expected<HttpReply, std::string> LinuxPlatform::update_fetch(const std::string& url, const Headers& headers,
                                                             std::chrono::milliseconds timeout,
                                                             const DownloadProgress& progress) {
  return https_get(url, headers, timeout, progress,
                   core_->identity.product_name + "/" + core_->identity.version + " (linux)");
}

Expected<void, std::string> LinuxPlatform::verify_update(const Bytes& data, const std::string& signature,
                                                         const std::string& public_key) {
  // A malformed key is reported with its own error before the signature is looked at.
  auto key = parse_minisign_key(public_key);
  if (!key) return make_unexpected(key.error());
  return verify_minisign(data, signature, *key);
}

// Does not check the data itself, so verify_update() has to succeed first. The running process
// keeps its old code until restart() executes the replaced file.
Expected<void, std::string> LinuxPlatform::install_update(const Bytes& data) {
  const auto& exe = own_executable();
  if (exe.empty()) return make_unexpected(std::string("the program's own file is unknown"));
  return replace_file_atomically(exe, data);
}

}  // namespace nuvra::platform::linux_gtk
