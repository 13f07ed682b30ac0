/*
 * Asks the desktop for its light or dark preference, shows notifications, publishes progress, and
 * opens or reveals files. The functions can be called in any order and keep nothing between calls
 * except libnotify's one-time setup. They wait in different ways: the appearance query blocks its
 * caller, a notification waits on a worker thread, and the request to reveal a file is answered
 * later through a callback. Revealing falls back to opening the parent folder with the same
 * function that opens paths and URIs.
 */
#include "platform/linux/desktop_services.h"

#include <libnotify/notify.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/window.h"
#include "runtime/text.h"

// libnotify declares no cleanup of its own.
G_DEFINE_AUTOPTR_CLEANUP_FUNC(NotifyNotification, g_object_unref)

namespace nuvra::platform::linux_gtk {

namespace {

// Empty when there is no bus, no reply, a value of another type or a number other than 1 or 2, so
// that system_appearance goes on to GTK's own settings.
std::optional<Appearance> portal_appearance() {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return std::nullopt;
  auto read = [bus](const char* method) -> GVariant* {
    // Never starts a portal that is not running; answers within a moment.
    return g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                       "org.freedesktop.portal.Settings", method,
                                       g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                                       G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, nullptr);
  };
  g_autoptr(GVariant) reply = read("ReadOne");
  // Tried after any failure of the first call, a timeout included, so the two together can hold
  // the caller for about a second.
  if (!reply) reply = read("Read");
  if (!reply) return std::nullopt;
  g_autoptr(GVariant) v = nullptr;
  g_variant_get(reply, "(v)", &v);
  // "Read" wraps the value once more.
  while (v && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    // Hands the wrapper's reference to `outer`, which drops it at the end of the turn while `v`
    // holds the inner value. A reply of "ReadOne" skips this loop; one of "Read" takes one turn.
    g_autoptr(GVariant) outer = g_steal_pointer(&v);
    v = g_variant_get_variant(outer);
  }
  std::optional<Appearance> out;
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
    guint32 scheme = g_variant_get_uint32(v);
    if (scheme == 1) out = Appearance::Dark;
    else if (scheme == 2) out = Appearance::Light;
  }
  return out;
}

}  // namespace

Appearance system_appearance() {
  if (auto a = portal_appearance()) return *a;
  // Only a dark variant such as "Adwaita:dark" decides here; any other GTK_THEME leaves the choice
  // to the settings below.
  if (const char* theme = std::getenv("GTK_THEME"); theme && std::strstr(theme, ":dark")) return Appearance::Dark;
  GtkSettings* s = gtk_settings_get_default();
  // GTK has no default settings without a display.
  if (!s) return Appearance::Light;
  gboolean prefer_dark = FALSE;
  g_autofree gchar* name = nullptr;
  g_object_get(s, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  bool dark = prefer_dark;
  if (name) {
    // Lowercased so that "Adwaita-Dark" counts; "dark" elsewhere in the name does not.
    const std::string lower = rt::ascii_lowercase(name);
    dark = dark || lower.ends_with("-dark") || lower.ends_with(":dark");
  }
  return dark ? Appearance::Dark : Appearance::Light;
}

void send_notification(const std::string& app_name, const std::string& title, const std::string& body) {
  struct Job {
    std::string app, title, body;
  };
  // Copies, because the thread can outlive the caller's strings. The task owns the job and deletes
  // it when its last reference goes; the running thread keeps its own reference to the task.
  auto* job = new Job{app_name, title, body};
  // libnotify waits for the notification service: not on the main thread.
  g_autoptr(GTask) task = g_task_new(nullptr, nullptr, nullptr, nullptr);
  g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<Job*>(p); });
  g_task_run_in_thread(task, [](GTask*, gpointer, gpointer data, GCancellable*) {
    auto* j = static_cast<Job*>(data);
    static std::once_flag once;
    // Set up once per process, under the first job's name; concurrent jobs wait here until it is
    // done. Each notification then sets its own name.
    std::call_once(once, [&] { notify_init(j->app.c_str()); });
    g_autoptr(NotifyNotification) n = notify_notification_new(j->title.c_str(), j->body.c_str(), nullptr);
    notify_notification_set_app_name(n, j->app.c_str());
    notify_notification_show(n, nullptr);
  });
}

Expected<void, std::string> show_launcher_progress(GDBusConnection* bus, const ProgressBar& bar) {
  if (!bus) return make_unexpected(std::string("no session bus to show the progress on"));
  using State = ProgressBar::State;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // Percent to the fraction the signal carries: 42 becomes 0.42, 150 becomes 1.0.
  g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(std::clamp(bar.progress, 0.0, 100.0) / 100));
  g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(bar.status != State::Hidden));
  g_variant_builder_add(&props, "{sv}", "urgent", g_variant_new_boolean(bar.status == State::Error));
  const std::string path = "/com/canonical/unity/launcherentry/" + std::to_string(g_str_hash(kLauncherAppUri));
  g_autoptr(GError) err = nullptr;
  // No destination, so it is a broadcast: success means the signal was queued, not that a dock
  // showed it. Building the message also consumes `props`, which needs no clearing.
  if (!g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry", "Update",
                                     g_variant_new("(sa{sv})", kLauncherAppUri, &props), &err)) {
    return make_unexpected(std::string(err ? err->message : "the progress could not be sent"));
  }
  return {};
}

Expected<void, std::string> open_with_default_app(const std::string& target) {
  std::string uri = target;
  if (!target.empty() && target.front() == '/') {
    g_autofree gchar* u = g_filename_to_uri(target.c_str(), nullptr, nullptr);
    if (!u) return make_unexpected("not a valid path: " + target);
    uri = u;
  }
  g_autoptr(GError) err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    return make_unexpected(err ? std::string(err->message) : "cannot open " + target);
  }
  return {};
}

Expected<void, std::string> reveal_in_file_manager(const std::string& path) {
  // Fails for a relative path, so below this point `path` holds at least one slash.
  g_autofree gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return make_unexpected("not a valid path: " + path);
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // "/home/a/b.txt" gives "/home/a"; for "/b.txt" the slash itself is kept, giving "/" and not an
  // empty string.
  std::string parent = path.substr(0, path.find_last_of('/') == 0 ? 1 : path.find_last_of('/'));
  if (!bus) return open_with_default_app(parent);
  const gchar* items[] = {uri, nullptr};
  // The file manager selects the file; without one, its folder opens.
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        // Takes back the string allocated for this call, so it is freed whether the call succeeded
        // or not.
        std::unique_ptr<std::string> folder(static_cast<std::string*>(data));
        g_autoptr(GVariant) r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
        if (!r) (void)open_with_default_app(*folder);
      },
      new std::string(parent));
  // The request is only under way here; a later failure leads to the fallback and is not reported
  // to the caller.
  return {};
}

}  // namespace nuvra::platform::linux_gtk
