#include "platform/linux/stage.h"

#include <utility>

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
}

void fit_stage(NativeWindow& w, int width, int height) {
  if (!w.stage || width <= 0 || height <= 0) return;
  gtk_window_set_default_size(GTK_WINDOW(w.stage), width, height);
  gtk_widget_queue_resize(w.stage);
}

void unstage_view(NativeWindow& w) {
  if (!w.stage) return;
  GtkWidget* view = GTK_WIDGET(w.view);
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(w.stage), view);
  gtk_container_add(GTK_CONTAINER(w.window), view);
  g_object_unref(view);
  gtk_widget_destroy(std::exchange(w.stage, nullptr));
}

void drop_stage(NativeWindow& w) {
  if (w.stage) gtk_widget_destroy(std::exchange(w.stage, nullptr));
}

}  // namespace nuvra::platform::linux_gtk
