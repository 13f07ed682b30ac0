/*
 * Creates GTK windows and keeps each NativeWindow in step with what the desktop reports.
 * create_native_window prepares the window and its view, connects the signals, enters the result
 * in core.windows and only then starts the load. From there the handlers find the entry by label,
 * record state and geometry, and pass events to the host, until on_destroy takes the entry out.
 * The operations mostly send requests to the window manager; the maximized, fullscreen and
 * minimized flags change when on_state hears the outcome.
 */
#include "platform/linux/window.h"

#include <gdk/gdkx.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>

#include "platform/linux/automation.h"
#include "platform/linux/stage.h"
#include "platform/linux/webview.h"
#include "platform/platform.h"
#include "platform/window.h"
#include "runtime/json_reader.h"
#include "runtime/text.h"

namespace nuvra::platform::linux_gtk {

namespace {

// Holds the label instead of a NativeWindow pointer: the GtkWindow can still emit signals after
// its entry has left the core, and a lookup then finds nothing instead of following a stale
// pointer.
struct WindowData {
  Core* core;
  std::string label;
};

NativeWindow* lookup(gpointer data) {
  auto* d = static_cast<WindowData*>(data);
  return d->core->find(d->label);
}

// Wayland does not tell a client where its windows are on the screen, so positions there can be
// neither stored nor restored. The check is made at run time because one build can serve both X11
// and Wayland.
bool positions_known() {
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) return false;
#endif
  return true;
}

// Needs only the label, so it works without an entry in the core. The host's answer is ignored,
// unlike in on_delete.
void tell_host(gpointer data, WindowEvent::Kind kind) {
  auto* d = static_cast<WindowData*>(data);
  if (d->core->host) d->core->host->on_window_event(d->label, WindowEvent{kind, {}});
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // Without a host the result is FALSE, and GTK goes on to destroy the window.
  auto* d = static_cast<WindowData*>(data);
  // True keeps the window: the program took the close request over.
  return d->core->host && d->core->host->on_window_event(d->label, WindowEvent{WindowEvent::Kind::CloseRequested, {}});
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* d = static_cast<WindowData*>(data);
  Core* core = d->core;
  // A local copy, used as the map key and for the last event after the entry is gone.
  std::string label = d->label;
  if (auto* w = core->find(label)) {
    // The life ends and the stage is dropped while the entry is still complete and can be found.
    w->life->end();
    drop_stage(*w);
    // The entry goes once this signal has finished with it.
    auto owned = std::make_shared<std::unique_ptr<NativeWindow>>(std::move(core->windows[label]));
    core->windows.erase(label);
    post_to_main([owned] {});
  }
  // Sent after the erase, so a host that reacts by looking the label up finds it free and can
  // create the window anew.
  if (core->host) core->host->on_window_event(label, WindowEvent{WindowEvent::Kind::Destroyed, {}});
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  // A maximized or fullscreen rectangle is not recorded, so the normal fields keep the size and
  // place to return to. No Moved or Resized is sent in those states either.
  if (auto* w = lookup(data); w && !w->maximized && !w->fullscreen) {
    int x, y, width, height;
    gtk_window_get_position(w->window, &x, &y);
    gtk_window_get_size(w->window, &width, &height);
    // The first configure counts as both moved and resized, as there is nothing to compare with.
    // Later ones report only what changed; configure events also come when nothing did.
    bool moved = !w->have_normal || x != w->normal_x || y != w->normal_y;
    bool resized = !w->have_normal || width != w->normal_width || height != w->normal_height;
    // Stored before the host is told, so a handler that reads the window state gets the new
    // values.
    w->normal_x = x;
    w->normal_y = y;
    w->normal_width = width;
    w->normal_height = height;
    w->have_normal = true;
    if (moved) tell_host(data, WindowEvent::Kind::Moved);
    if (resized) tell_host(data, WindowEvent::Kind::Resized);
  }
  return FALSE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  // Takes the state as the window manager reports it, including changes made by the user or by
  // shortcuts of the desktop. FALSE lets GTK process the event too.
  if (auto* w = lookup(data)) {
    w->maximized = ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    w->fullscreen = ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    w->minimized = ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
    w->always_on_top = ev->new_window_state & GDK_WINDOW_STATE_ABOVE;
  }
  return FALSE;
}

// What the X server shows of the window before the program has drawn into
// it (its first mapped frame, with or without a compositor): the interface's
// own background, never the server's default.
void on_realize(GtkWidget* window, gpointer data) {
  auto* w = lookup(data);
  // No configured colour leaves GDK's default in place.
  if (!w || !w->config.background) return;
  const Rgba c = *w->config.background;
  // The channels go from 0..255 to 0..1. Alpha is fixed at 1, whatever the configuration says, so
  // this first frame is opaque.
  const GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, 1.0};
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_set_background_rgba(gtk_widget_get_window(window), &rgba);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

gboolean on_focus(GtkWidget*, GdkEvent*, gpointer data) {
  tell_host(data, WindowEvent::Kind::Focused);
  // FALSE, because GTK's own focus handling has to run after this.
  return FALSE;
}

GdkPixbuf* icon_pixbuf(const AppIdentity& id) {
  // The bytes must match the dimensions at four per pixel: a 32 by 32 icon needs 4096. Anything
  // else gives no icon, since GdkPixbuf would read past the end of a short buffer.
  if (id.icon_width <= 0 || id.icon_rgba.size() != std::size_t(id.icon_width) * id.icon_height * 4) return nullptr;
  // GdkPixbuf uses the pixels in place without copying them. The heap copy belongs to the pixbuf,
  // which may outlive the caller, and goes through the callback when the last reference does.
  auto* copy = new std::vector<std::uint8_t>(id.icon_rgba);
  return gdk_pixbuf_new_from_data(
      copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, id.icon_width, id.icon_height, id.icon_width * 4,
      [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, copy);
}

// A rectangle worth restoring: its top strip lies on some monitor.
bool on_a_monitor(int x, int y, int width) {
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle r;
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &r);
    // Height does not matter, only the top 40 units where a title bar can be grabbed. A width of
    // zero or less is taken as 1, so the strip is never empty.
    GdkRectangle strip{x, y, std::max(width, 1), 40}, hit;
    // At least 100 units across must be visible, or the whole width of a narrower window. On a
    // work area from 0 to 1920, a window 800 wide at x = 1800 shows 120 and passes; at 1850 it
    // shows 70 and fails.
    if (gdk_rectangle_intersect(&r, &strip, &hit) && hit.width >= std::min(100, strip.width)) return true;
  }
  return false;
}

}  // namespace

Expected<void, std::string> create_native_window(Core& core, GtkApplication* app, const WindowConfig& cfg) {
  // Both refusals come before any widget exists, so a failed call leaves nothing to undo. The
  // label is the key of core.windows and has to be unique.
  if (cfg.label.empty()) return make_unexpected(std::string("a window needs a label"));
  if (core.find(cfg.label))
    return make_unexpected("a window labelled " + rt::text_prefix(cfg.label) + " already exists");
  auto owned = std::make_unique<NativeWindow>();
  NativeWindow& w = *owned;
  w.label = cfg.label;
  w.config = cfg;
  w.window = GTK_WINDOW(gtk_application_window_new(app));
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(w.window), FALSE);
  gtk_window_set_title(w.window, cfg.title.c_str());
  gtk_window_set_default_size(w.window, int(cfg.width), int(cfg.height));
  if (cfg.min_width || cfg.min_height) {
    GdkGeometry hints{};
    // A missing minimum becomes 0, which leaves that direction unlimited when only the other one
    // is configured.
    hints.min_width = int(cfg.min_width.value_or(0));
    hints.min_height = int(cfg.min_height.value_or(0));
    gtk_window_set_geometry_hints(w.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(w.window, cfg.resizable);
  gtk_window_set_decorated(w.window, cfg.decorations);
  if (cfg.center) gtk_window_set_position(w.window, GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(w.window, cfg.always_on_top);
  w.always_on_top = cfg.always_on_top;
  if (g_autoptr(GdkPixbuf) icon = icon_pixbuf(core.identity)) gtk_window_set_icon(w.window, icon);
  // Comes after label and config are filled in, since create_webview reads the label for the
  // bridge script.
  w.view = create_webview(core, w);
  gtk_widget_show(GTK_WIDGET(w.view));
  // Colours are applied before the view may be staged: both setters do nothing while
  // background_held is set.
  if (cfg.background) {
    set_native_window_background(w, *cfg.background);
    set_native_webview_background(w, *cfg.background);
  }
  // Staging is for windows that start hidden, and automation can turn it off. Otherwise the view
  // goes straight into its window; either way it has a place before the load starts.
  if (!cfg.visible && can_stage_views() && (!core.automation || core.automation->stage_views)) stage_view(w);
  else gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));

  auto* data = new WindowData{&core, cfg.label};
  // Freed when the window is finalized, which comes after its destroy signal, so on_destroy can
  // still read it.
  g_object_set_data_full(G_OBJECT(w.window), "nuvra-window", data,
                         [](gpointer p) { delete static_cast<WindowData*>(p); });
  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), data);
  g_signal_connect(w.window, "destroy", G_CALLBACK(on_destroy), data);
  g_signal_connect(w.window, "configure-event", G_CALLBACK(on_configure), data);
  g_signal_connect(w.window, "window-state-event", G_CALLBACK(on_state), data);
  g_signal_connect(w.window, "focus-in-event", G_CALLBACK(on_focus), data);
  // Connected after GTK's own handler, because the GdkWindow that on_realize colours is created
  // there.
  g_signal_connect_after(w.window, "realize", G_CALLBACK(on_realize), data);

  // The entry must be in the map before the load and the show below: their signals look the window
  // up and would find nothing. Moving the unique_ptr leaves the object where it is, so w stays
  // valid.
  core.windows[cfg.label] = std::move(owned);
  webkit_web_view_load_uri(w.view, bundle_url(cfg.url).c_str());
  if (cfg.visible) gtk_widget_show(GTK_WIDGET(w.window));
  return {};
}

Expected<void, std::string> native_window_op(NativeWindow& w, WindowOp op) {
  GtkWindow* win = w.window;
  switch (op) {
    case WindowOp::Show:
      // The view has to be back in its window before the window appears.
      unstage_view(w);
      gtk_widget_show(GTK_WIDGET(win));
      break;
    case WindowOp::Hide: gtk_widget_hide(GTK_WIDGET(win)); break;
    case WindowOp::Focus:
      unstage_view(w);  // presenting shows a hidden window
      gtk_window_present_with_time(win, gtk_get_current_event_time());
      break;
    case WindowOp::Minimize: gtk_window_iconify(win); break;
    case WindowOp::Unminimize: gtk_window_deiconify(win); break;
    case WindowOp::Maximize: gtk_window_maximize(win); break;
    case WindowOp::Unmaximize: gtk_window_unmaximize(win); break;
    case WindowOp::ToggleMaximize:
      // Decides by the last reported state, not the last request, so a second toggle before the
      // window manager has answered repeats the first.
      if (w.maximized) gtk_window_unmaximize(win);
      else gtk_window_maximize(win);
      break;
    // Goes through the delete event, so the host may refuse in on_delete. Destroy below skips that
    // question and ends the window directly.
    case WindowOp::Close: gtk_window_close(win); break;
    case WindowOp::Destroy: gtk_widget_destroy(GTK_WIDGET(win)); break;
    case WindowOp::StartDragging:
      if (!w.pressed) return make_unexpected(std::string("no mouse button is held on the window"));
      // One press serves one drag. The window manager takes the pointer over for the move, so the
      // release may not reach on_release to clear this.
      w.pressed = false;
      gtk_window_begin_move_drag(win, w.press_button, w.press_x, w.press_y, w.press_time);
      break;
    case WindowOp::Center: {
      GdkDisplay* display = gdk_display_get_default();
      // Before the window is realized it has no GdkWindow to place it on a monitor, so the primary
      // one is used. Some desktops name no primary; the first monitor then stands in, and with
      // none at all the call succeeds without moving.
      GdkMonitor* m = gtk_widget_get_realized(GTK_WIDGET(win))
                          ? gdk_display_get_monitor_at_window(display, gtk_widget_get_window(GTK_WIDGET(win)))
                          : gdk_display_get_primary_monitor(display);
      if (!m) m = gdk_display_get_monitor(display, 0);
      if (!m) break;
      GdkRectangle r;
      gdk_monitor_get_workarea(m, &r);
      int width, height;
      gtk_window_get_size(win, &width, &height);
      // Centred in the work area, which leaves out panels: 800 by 600 in 1920 by 1040 at the
      // origin goes to (560, 220). A window larger than the area gets a negative offset and sticks
      // out on both sides.
      gtk_window_move(win, r.x + (r.width - width) / 2, r.y + (r.height - height) / 2);
      break;
    }
  }
  return {};
}

WindowGeometry native_window_state(const NativeWindow& w) {
  WindowGeometry g;
  gtk_window_get_position(w.window, &g.x, &g.y);
  gtk_window_get_size(w.window, &g.width, &g.height);
  g.maximized = w.maximized;
  g.fullscreen = w.fullscreen;
  g.visible = gtk_widget_get_visible(GTK_WIDGET(w.window));
  g.minimized = w.minimized;
  g.focused = gtk_window_is_active(w.window);
  g.decorated = gtk_window_get_decorated(w.window);
  g.resizable = gtk_window_get_resizable(w.window);
  g.always_on_top = w.always_on_top;
  g.scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
  // GTK gives null for a window without a title, which a std::string cannot be made from.
  g.title = gtk_window_get_title(w.window) ? gtk_window_get_title(w.window) : "";
  // Until the first recorded configure event the current rectangle stands in, so the normal fields
  // are filled in either way.
  bool normal = w.have_normal;
  g.normal_x = normal ? w.normal_x : g.x;
  g.normal_y = normal ? w.normal_y : g.y;
  g.normal_width = normal ? w.normal_width : g.width;
  g.normal_height = normal ? w.normal_height : g.height;
  // Tells whoever stores this whether x and y mean anything; apply_native_geometry checks it when
  // restoring.
  g.position_known = positions_known();
  return g;
}

void apply_native_geometry(NativeWindow& w, const WindowGeometry& g) {
  // A stored size of zero or less is skipped and the window keeps its own. Otherwise the
  // configured minimum wins: 300 stored against a minimum of 400 gives 400.
  if (g.width > 0 && g.height > 0) {
    int width = std::max(g.width, int(w.config.min_width.value_or(1)));
    int height = std::max(g.height, int(w.config.min_height.value_or(1)));
    gtk_window_resize(w.window, width, height);
    // A window not yet shown takes its first size from the default size, so that is changed as
    // well.
    if (!gtk_widget_get_visible(GTK_WIDGET(w.window))) gtk_window_set_default_size(w.window, width, height);
    fit_stage(w, width, height);
  }
  // The position is restored only if it was known when stored, can be set now and still lies on a
  // monitor. The last guards against a display that has since been unplugged.
  if (g.position_known && positions_known() && on_a_monitor(g.x, g.y, g.width)) {
    // Clears the centring requested at creation, which would otherwise compete with the move when
    // the window is first shown.
    gtk_window_set_position(w.window, GTK_WIN_POS_NONE);
    gtk_window_move(w.window, g.x, g.y);
  }
  // Maximizing comes after size and position, so that leaving it later returns to the restored
  // rectangle. The opposite request is sent only when the window is in that state now.
  if (g.maximized) gtk_window_maximize(w.window);
  else if (w.maximized) gtk_window_unmaximize(w.window);
  if (g.fullscreen) gtk_window_fullscreen(w.window);
  else if (w.fullscreen) gtk_window_unfullscreen(w.window);
}

void set_native_window_background(NativeWindow& w, Rgba c) {
  if (w.background_held) return;  // the configured colour stays (stage.cpp)
  char css[160];
  g_snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.3f); }", c.r, c.g, c.b, c.a / 255.0);
  // One provider per window, added on first use. Later calls load new text into it, which replaces
  // the old rule, so colour changes do not pile up providers.
  if (!w.background) {
    g_autoptr(GtkCssProvider) provider = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w.window)), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    w.background = provider;  // the style context keeps it
  }
  gtk_css_provider_load_from_data(w.background, css, -1, nullptr);
}

void set_native_webview_background(NativeWindow& w, Rgba c) {
  if (w.background_held) return;  // the configured colour stays (stage.cpp)
  // Alpha is kept here, unlike in on_realize: 128 becomes about 0.5, and the window's own
  // background shows through where the page paints nothing.
  GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
  webkit_web_view_set_background_color(w.view, &rgba);
}

}  // namespace nuvra::platform::linux_gtk
