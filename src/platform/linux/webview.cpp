/*
 * Builds the WebKit view of a window and answers the signals that view emits. create_webview sets
 * up the bridge script and settings, then connects the handlers, which share one ViewData and find
 * their NativeWindow again through the core on each signal. Requests from the page are decided on
 * the spot, while presses and drops leave marks on the NativeWindow that a later call picks up:
 * the press fields for a window drag, drop_pending for the data of a drop. Dropped files end in
 * deliver_uri_list_drop, which hands local paths to the host.
 */
#include "platform/linux/webview.h"

#include <cstring>
#include <utility>

#include "platform/linux/automation.h"
#include "platform/linux/bridge_script.h"
#include "platform/linux/ipc_rules.h"
#include "platform/linux/media_server.h"
#include "platform/window.h"
#include "runtime/runtime.h"

namespace nuvra::platform::linux_gtk {

namespace {

// Looks the window up afresh from the widget, so handlers keep no NativeWindow pointer that could
// outlive its entry. Callers check for null.
NativeWindow* window_of(Core* core, GtkWidget* view) { return core->find(WEBKIT_WEB_VIEW(view)); }

// Signal data shared by the handlers of one view. The view owns it through its object data, so it
// lives until the view is finalized; the core is only borrowed and has to outlive the view.
struct ViewData {
  Core* core;
};

// TRUE tells WebKit that the decision has been made here, and each handled case uses or ignores it
// exactly once before returning. A type outside the switch falls through to FALSE, which leaves it
// to WebKit's default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
      // Navigation never leaves the bundle.
      if (uri && is_bundle_uri(uri)) webkit_policy_decision_use(d);
      else webkit_policy_decision_ignore(d);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(d); return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // What the webview cannot show would become a download.
      if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(d))) {
        webkit_policy_decision_use(d);
      } else {
        webkit_policy_decision_ignore(d);
      }
      return TRUE;
  }
  return FALSE;
}

// Denying and returning TRUE settles the request at once, so WebKit's default handler has nothing
// left to decide.
gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* req, gpointer) {
  webkit_permission_request_deny(req);
  return TRUE;
}

// What start-up freed stays in malloc's arenas until given back: once the
// first page has loaded and the work has settled, it goes to the system.
void trim_after_first_load() {
  static bool asked = false;
  // exchange returns the old value, so the first finished load in the process passes and later
  // ones stop here, whichever window they come from.
  if (std::exchange(asked, true)) return;
  rt::Runtime::instance().give_back_memory_soon();
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
  if (ev == WEBKIT_LOAD_FINISHED) trim_after_first_load();
  // The document changes at commit: before that the old page is still in place, and a navigation
  // that fails earlier leaves it there.
  if (ev != WEBKIT_LOAD_COMMITTED) return;
  if (auto* w = window_of(static_cast<ViewData*>(data)->core, GTK_WIDGET(view))) w->life->next_document();
}

void on_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  auto* w = window_of(static_cast<ViewData*>(data)->core, GTK_WIDGET(view));
  if (!w) return;
  // The document that ran in the dead process is over, so the life moves on before a new load
  // begins. The window restarts at its configured page, not at the address it had reached.
  w->life->next_document();
  webkit_web_view_load_uri(view, bundle_url(w->config.url).c_str());
}

// Release builds keep the editing items of the context menu only.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) {
  // FALSE lets WebKit show its menu unchanged, inspector entry included.
  if (static_cast<ViewData*>(data)->core->identity.development) return FALSE;
  // Walks a copy of the list, because removing an item changes the menu's own list under the loop.
  // Only the list nodes are copied; the items still belong to the menu.
  g_autoptr(GList) items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
      case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
      case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING: break;
      // Separators and custom items have no stock editing action, so they are removed here as
      // well.
      default: webkit_context_menu_remove(menu, item);
    }
  }
  // Nothing left: no menu at all.
  return webkit_context_menu_get_n_items(menu) == 0;
}

// Width of the resize border in the view's own coordinates, measured inwards from each side.
constexpr int kEdge = 6;

// Which border of an undecorated, resizable window a point lies on.
std::optional<GdkWindowEdge> edge_at(NativeWindow& w, double x, double y) {
  // A decorated window gets its borders from the window manager, and a fixed, maximized or
  // fullscreen one is not resized by its edges. All of these give no edge, so the page keeps the
  // whole area.
  if (w.config.decorations || !gtk_window_get_resizable(w.window) || w.maximized || w.fullscreen) return std::nullopt;
  int width = gtk_widget_get_allocated_width(GTK_WIDGET(w.view));
  int height = gtk_widget_get_allocated_height(GTK_WIDGET(w.view));
  // Both sides cover kEdge units. In a view 800 wide, x from 0 up to but not including 6 is left
  // and x from 794 on is right; 793 still belongs to the page.
  bool l = x < kEdge, r = x >= width - kEdge, t = y < kEdge, b = y >= height - kEdge;
  // Corners come before sides, since a corner point satisfies two tests: at (2, 3) both t and l
  // hold, and testing t alone first would give a plain north resize.
  if (t && l) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (t && r) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (b && l) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (b && r) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (t) return GDK_WINDOW_EDGE_NORTH;
  if (b) return GDK_WINDOW_EDGE_SOUTH;
  if (l) return GDK_WINDOW_EDGE_WEST;
  if (r) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

// CSS cursor names, as gdk_cursor_new_from_name expects them. The final return covers values
// outside the enumeration.
const char* cursor_name(GdkWindowEdge e) {
  switch (e) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    case GDK_WINDOW_EDGE_EAST: return "e-resize";
  }
  return "default";
}

gboolean on_press(GtkWidget* view, GdkEventButton* ev, gpointer data) {
  auto* w = window_of(static_cast<ViewData*>(data)->core, view);
  // GDK sends extra double and triple press events after the ordinary ones; only the ordinary
  // press counts here.
  if (!w || ev->type != GDK_BUTTON_PRESS) return FALSE;
  if (ev->button == GDK_BUTTON_PRIMARY) {
    if (auto edge = edge_at(*w, ev->x, ev->y)) {
      // The window manager takes the pointer from here. TRUE keeps the press from the page, and
      // the press fields stay as they were, so a resize does not arm StartDragging.
      gtk_window_begin_resize_drag(w->window, *edge, int(ev->button), int(ev->x_root), int(ev->y_root), ev->time);
      return TRUE;
    }
  }
  // Kept for WindowOp::StartDragging, which the page asks for later, when this event is gone. The
  // position is in root coordinates and the time is the event's own, as gtk_window_begin_move_drag
  // needs them. FALSE lets the page see the press too.
  w->pressed = true;
  w->press_button = int(ev->button);
  w->press_x = int(ev->x_root);
  w->press_y = int(ev->y_root);
  w->press_time = ev->time;
  return FALSE;
}

gboolean on_release(GtkWidget* view, GdkEventButton*, gpointer data) {
  // Ends the span in which StartDragging is accepted.
  if (auto* w = window_of(static_cast<ViewData*>(data)->core, view)) w->pressed = false;
  return FALSE;
}

gboolean on_motion(GtkWidget* view, GdkEventMotion* ev, gpointer data) {
  auto* w = window_of(static_cast<ViewData*>(data)->core, view);
  if (!w || w->config.decorations) return FALSE;
  auto edge = edge_at(*w, ev->x, ev->y);
  // Remembers that a resize cursor was set, so the cursor is reset once on leaving the border.
  // Resetting it on each motion would override the cursors the page chooses.
  static bool on_edge = false;
  if (edge) {
    g_autoptr(GdkCursor) c = gdk_cursor_new_from_name(gtk_widget_get_display(view), cursor_name(*edge));
    gdk_window_set_cursor(gtk_widget_get_window(view), c);
    on_edge = true;
    // TRUE hides motion on the border from the page, which could otherwise put its own cursor
    // back.
    return TRUE;
  }
  if (on_edge) {
    gdk_window_set_cursor(gtk_widget_get_window(view), nullptr);
    on_edge = false;
  }
  return FALSE;
}

bool offers_uri_list(GdkDragContext* ctx) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* l = gdk_drag_context_list_targets(ctx); l; l = l->next) {
    // Atoms are interned, so equal names give equal pointers and no string comparison is needed.
    if (GDK_POINTER_TO_ATOM(l->data) == uri_list) return true;
  }
  return false;
}

gboolean on_drag_motion(GtkWidget* view, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
  auto* w = window_of(static_cast<ViewData*>(data)->core, view);
  // FALSE passes the drag on to WebKit, so drags without a uri-list, such as selected text, still
  // work inside the page.
  if (!w || !w->config.drag_drop || !offers_uri_list(ctx)) return FALSE;
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* view, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
  auto* w = window_of(static_cast<ViewData*>(data)->core, view);
  if (!w || !w->config.drag_drop || !offers_uri_list(ctx)) return FALSE;
  // Set before the request, because on_drag_data accepts data only while this flag is up. The data
  // arrives later in its own signal; TRUE tells GTK that the drop is being handled.
  w->drop_pending = true;
  gtk_drag_get_data(view, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_leave(GtkWidget* view, GdkDragContext* ctx, guint, gpointer data) {
  auto* core = static_cast<ViewData*>(data)->core;
  auto* w = window_of(core, view);
  // While a drop is pending the leave is not reported as a cancelled drag, since the paths are
  // still to come.
  if (!w || !w->config.drag_drop || !offers_uri_list(ctx) || w->drop_pending || !core->host) return;
  core->host->on_window_event(w->label, WindowEvent{WindowEvent::Kind::DragLeave, {}});
  g_signal_stop_emission_by_name(view, "drag-leave");
}

void on_drag_data(GtkWidget* view, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint, guint time,
                  gpointer data) {
  auto* core = static_cast<ViewData*>(data)->core;
  auto* w = window_of(core, view);
  // Without the flag the data was asked for by someone else, such as WebKit's own drag handling,
  // and goes through untouched.
  if (!w || !w->drop_pending) return;
  w->drop_pending = false;
  // Stops later handlers from taking the same drop a second time.
  g_signal_stop_emission_by_name(view, "drag-data-received");
  const guchar* raw = gtk_selection_data_get_data(sel);
  int len = gtk_selection_data_get_length(sel);
  // Built from the reported length; a failed transfer has a negative one and gives an empty text,
  // which is reported to the source as an unsuccessful drop.
  std::string text = raw && len > 0 ? std::string(reinterpret_cast<const char*>(raw), std::size_t(len)) : "";
  // The source is released before the host's handlers run, so slow work there does not hold up the
  // other program. The FALSE says that the source should not delete its data.
  gtk_drag_finish(ctx, !text.empty(), FALSE, time);
  deliver_uri_list_drop(*core, *w, text);
}

}  // namespace

std::string bundle_url(const std::string& path) {
  // Leading slashes go so that exactly one follows the origin: "index.html", "/index.html" and
  // "//index.html" give the same URL, and an empty path gives the origin with a single slash.
  std::string p = path;
  while (!p.empty() && p.front() == '/') p.erase(p.begin());
  return std::string(kBundleOrigin) + "/" + p;
}

void run_in_page(NativeWindow& w, const std::string& script) {
  const char* uri = webkit_web_view_get_uri(w.view);
  // A script for a page outside the bundle, or for a view that has no address yet, is dropped
  // silently. With no callback given below, the script's result and its errors are dropped too.
  if (!uri || !is_bundle_uri(uri)) return;
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void deliver_uri_list_drop(Core& core, NativeWindow& w, const std::string& uri_list) {
  std::vector<std::string> paths;
  g_auto(GStrv) uris = g_uri_list_extract_uris(uri_list.c_str());
  for (gchar** u = uris; u && *u; ++u) {
    // g_filename_from_uri gives null for anything but a local file URI, so web links in the list
    // are skipped. Escapes are decoded: "a%20b.txt" becomes "a b.txt".
    if (g_autofree gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) paths.emplace_back(path);
  }
  if (paths.empty() || !core.host) return;
  // The observer sees the paths before the host does, and only when there is at least one path and
  // a host to receive them.
  if (core.automation && core.automation->drop_observer) core.automation->drop_observer(w.label, paths);
  WindowEvent ev{WindowEvent::Kind::Drop, paths};
  // A copy, so the second call still has the label should the first handler close the window.
  std::string label = w.label;
  core.host->on_window_event(label, ev);
  core.host->on_webview_event(label, ev);
}

// Returns a new widget with a floating reference, which the container it is put into takes over.
// The window's label must already be set, because the bridge script is built from it.
WebKitWebView* create_webview(Core& core, NativeWindow& w) {
  BridgeSettings bs;
  bs.invoke_key = core.invoke_key;
  bs.callback = core.callback;
  bs.label = w.label;
  bs.version = core.identity.version;
  if (core.media) {
    for (const auto& s : core.identity.uri_schemes) {
      bs.media_map.emplace_back(s + "://localhost/", core.media->prefix_for(s));
      bs.media_map.emplace_back("http://" + s + ".localhost/", core.media->prefix_for(s));
    }
  }
  g_autoptr(WebKitUserContentManager) ucm = webkit_user_content_manager_new();
  // The script is built with the invoke key, so it is limited to bundle pages and to the top
  // frame; an embedded frame gets no bridge. Injection at document start puts it ahead of the
  // page's own scripts.
  std::string allow_pattern = std::string(kBundleOrigin) + "/*";
  const char* allow[] = {allow_pattern.c_str(), nullptr};
  g_autoptr(WebKitUserScript) script =
      webkit_user_script_new(bridge_script(bs).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);

  g_autoptr(WebKitSettings) settings = webkit_settings_new();
  bool dev = core.identity.development;
  webkit_settings_set_enable_developer_extras(settings, dev);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, dev);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Lets the page start media from script, without a click first.
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_user_agent_with_application_details(settings, core.identity.product_name.c_str(),
                                                          core.identity.version.c_str());

  // These are construction properties: context and content manager cannot be exchanged later. The
  // view takes its own references, so the local ones may go at the end of the function.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.context, "user-content-manager",
                                            ucm, "settings", settings, nullptr));

  auto* data = new ViewData{&core};
  // Tied to the view before any handler is connected, so the data is freed with the view and
  // outlasts its signals.
  g_object_set_data_full(G_OBJECT(view), "nuvra-view", data, [](gpointer p) { delete static_cast<ViewData*>(p); });
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), data);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), data);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), data);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_gone), data);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), data);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), data);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_release), data);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), data);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), data);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), data);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), data);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), data);
  return view;
}

}  // namespace nuvra::platform::linux_gtk
