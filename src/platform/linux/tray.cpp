// The tray as an app indicator (StatusNotifierItem, or the XEmbed tray
// through the library's fallback). A desktop without a tray host shows
// nothing and that is not a failure. Indicators report no icon clicks: the
// menu opens on a click, and a middle click activates the "open" item (the
// left-click action of the program's tray).
#include <libayatana-appindicator/app-indicator.h>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/files/part_file.h"
#include "platform/desktop_services.h"
#include "platform/linux/desktop_services.h"

namespace nuvra::platform::linux_gtk {

namespace {

struct TrayItemData {
  Core* core;
  std::string id;
};

}  // namespace

std::string tray_icon_dir(const std::string& identifier) {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (!run || run[0] != '/') return {};
  return std::string(run) + "/" + identifier;
}

std::string write_tray_icon(const std::string& dir, const TraySpec& spec) {
  if (dir.empty()) return {};
  if (spec.icon_width <= 0 || spec.icon_rgba.size() != std::size_t(spec.icon_width) * spec.icon_height * 4) return {};
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return {};
  g_autoptr(GdkPixbuf) pb =
      gdk_pixbuf_new_from_data(spec.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, spec.icon_width, spec.icon_height,
                               spec.icon_width * 4, nullptr, nullptr);
  g_autofree gchar* png = nullptr;
  gsize size = 0;
  if (!gdk_pixbuf_save_to_buffer(pb, &png, &size, "png", nullptr, nullptr)) return {};
  const std::string file = dir + "/nuvra-tray.png";
  auto part = files::create_named_part_file(file, "nuvra-tray.png.part");
  if (!part) return {};
  const auto* p = reinterpret_cast<const std::uint8_t*>(png);
  if (!part->write(std::span(p, size)) || !part->commit()) return {};
  return dir;
}

Expected<void, std::string> create_app_indicator(Core& core, const TraySpec& spec) {
  if (spec.id.empty()) return make_unexpected(std::string("the tray needs an id"));
  // A private runtime folder, where the indicator host reads the icon.
  std::string dir = write_tray_icon(tray_icon_dir(core.identity.identifier), spec);
  AppIndicator* ind = dir.empty() ? app_indicator_new(spec.id.c_str(), "application-x-executable",
                                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                                  : app_indicator_new_with_path(spec.id.c_str(), "nuvra-tray",
                                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
  if (!ind) return make_unexpected(std::string("the tray item cannot be made"));
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open_item = nullptr;
  for (const auto& item : spec.menu) {
    GtkWidget* w;
    if (item.id.empty()) {
      w = gtk_separator_menu_item_new();
    } else {
      w = gtk_menu_item_new_with_label(item.text.c_str());
      auto* d = new TrayItemData{&core, item.id};
      g_signal_connect_data(
          w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
            auto* d = static_cast<TrayItemData*>(p);
            if (d->core->host) d->core->host->on_tray_menu(d->id);
          }),
          d, [](gpointer p, GClosure*) { delete static_cast<TrayItemData*>(p); }, GConnectFlags(0));
      if (item.id == "open") open_item = w;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_title(ind, spec.tooltip.c_str());
  app_indicator_set_icon_full(ind, dir.empty() ? "application-x-executable" : "nuvra-tray", spec.tooltip.c_str());
  app_indicator_set_menu(ind, GTK_MENU(menu));
  if (open_item) app_indicator_set_secondary_activate_target(ind, open_item);
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  // Held for the whole run.
  g_object_set_data_full(G_OBJECT(ind), "nuvra-menu", g_object_ref_sink(menu), g_object_unref);
  (void)ind;
  return {};
}

}  // namespace nuvra::platform::linux_gtk
