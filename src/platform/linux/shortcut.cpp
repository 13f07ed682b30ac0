// The global shortcut through keybinder: an X11 key grab, so it works in
// X11 sessions (Xwayland windows included) and not for Wayland clients.
// keybinder reports presses only; a release never arrives.
#include <gdk/gdkx.h>
#include <keybinder.h>

#include <map>
#include <memory>

#include "platform/desktop_services.h"
#include "platform/linux/accelerator.h"
#include "platform/linux/desktop_services.h"

namespace nuvra::platform::linux_gtk {

namespace {

struct Binding {
  Core* core;
  std::string accelerator;  // the program's text
  std::string keys;         // GTK's text
};

std::map<std::string, std::unique_ptr<Binding>>& bindings() {
  static std::map<std::string, std::unique_ptr<Binding>> m;
  return m;
}

void on_key(const char*, void* data) {
  auto* b = static_cast<Binding*>(data);
  if (b->core->host) b->core->host->on_shortcut(b->accelerator, ShortcutState::Pressed);
}

}  // namespace

Expected<void, std::string> bind_global_shortcut(Core& core, const std::string& accelerator) {
  if (bindings().count(accelerator)) return {};
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) {
    return make_unexpected(std::string("global shortcuts need an X11 session"));
  }
  auto keys = to_gtk_accelerator(accelerator);
  if (!keys) return make_unexpected(keys.error());
  // Raw matching (key and modifiers as pressed): the translated form never
  // matches a Shift combination of a letter, whose Shift it consumes.
  static bool initialised = (keybinder_init(), keybinder_set_use_cooked_accelerators(FALSE), true);
  (void)initialised;
  auto b = std::make_unique<Binding>(Binding{&core, accelerator, *keys});
  if (!keybinder_bind(keys->c_str(), on_key, b.get())) {
    return make_unexpected("the key combination " + *keys + " is held by another program");
  }
  bindings()[accelerator] = std::move(b);
  return {};
}

void unbind_global_shortcut(const std::string& accelerator) {
  auto it = bindings().find(accelerator);
  if (it == bindings().end()) return;
  keybinder_unbind_all(it->second->keys.c_str());
  bindings().erase(it);
}

}  // namespace nuvra::platform::linux_gtk
