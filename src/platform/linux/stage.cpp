#include "platform/linux/stage.h"

#include <memory>
#include <utility>

#include "base/glib/glib_ptr.h"
#include "platform/linux/window.h"

namespace nuvra::platform::linux_gtk {

bool can_stage_views() {
  // 2.48 crashed realising a view in an offscreen window; 2.50 does not.
  return webkit_get_major_version() > 2 || webkit_get_minor_version() >= 50;
}

void stage_view(NativeWindow& w) {
  GtkWidget* stage = gtk_offscreen_window_new();
  int width = 0, height = 0;
  gtk_window_get_size(w.window, &width, &height);
  gtk_window_set_default_size(GTK_WINDOW(stage), width, height);
  gtk_container_add(GTK_CONTAINER(stage), GTK_WIDGET(w.view));
  gtk_widget_show(stage);
  w.stage = stage;
  // Moved into the window, the view may draw before its page's next frame
  // has come: what shows then is its background and the window's, which
  // stay the interface's until the page has drawn there.
  w.background_held = true;
}

void fit_stage(NativeWindow& w, int width, int height) {
  if (!w.stage || width <= 0 || height <= 0) return;
  gtk_window_set_default_size(GTK_WINDOW(w.stage), width, height);
  gtk_widget_queue_resize(w.stage);
}

namespace {

struct Held {
  NativeWindow* window;
  std::shared_ptr<PageLife> life;  // the window is there while it is alive
};

// Colours asked while the background was held are not taken: the page has
// drawn before the window showed, so they would only show where the view
// has not drawn yet (behind a view moved in, under load, after the page's
// frames), and a view whose background changes after the page has drawn in
// it keeps another frame's buffers (about 20 MiB of a software-rendered
// window measured at idle).
void release_background(NativeWindow& w) { w.background_held = false; }

// Two animation frames in the page: one drawn in the window and presented.
// A page that fails the script (gone, navigating) releases it as well.
void release_after_two_frames(NativeWindow& w) {
  static const char kTwoFrames[] = "return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));";
  webkit_web_view_call_async_javascript_function(
      w.view, kTwoFrames, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer p) {
        std::unique_ptr<Held> held(static_cast<Held*>(p));
        // The script's value is not needed, only its end.
        glib::GObjectPtr<JSCValue> value(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, nullptr));
        if (held->life->alive) release_background(*held->window);
      },
      new Held{&w, w.life});
}

}  // namespace

void unstage_view(NativeWindow& w) {
  if (!w.stage) return;
  {
    // Held while it moves: the stage's reference goes when it is removed.
    glib::GObjectPtr<GtkWidget> view(GTK_WIDGET(g_object_ref(w.view)));
    gtk_container_remove(GTK_CONTAINER(w.stage), view.get());
    gtk_container_add(GTK_CONTAINER(w.window), view.get());
  }
  gtk_widget_destroy(std::exchange(w.stage, nullptr));
  release_after_two_frames(w);
}

void drop_stage(NativeWindow& w) {
  if (w.stage) gtk_widget_destroy(std::exchange(w.stage, nullptr));
}

}  // namespace nuvra::platform::linux_gtk
