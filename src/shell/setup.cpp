#include "shell/setup.h"

#include <chrono>
#include <cstdio>

#include "framework/plugins.h"
#include "local_files/registry.h"
#include "platform/desktop_services.h"
#include "platform/window.h"
#include "render/export_media.h"
#include "runtime/runtime.h"
#include "shell/desktop_events.h"
#include "shell/window_routines.h"

namespace nuvra::shell {

namespace {

using namespace std::chrono_literals;

platform::TraySpec tray_spec(const fw::Config& cfg) {
  platform::TraySpec t;
  t.id = "nuvra-tray";
  t.tooltip = "Nuvra";
  t.icon_rgba = cfg.icon_rgba;
  t.icon_width = cfg.icon_width;
  t.icon_height = cfg.icon_height;
  t.menu = {{"open", "Open Nuvra"}, {"generate", "Quick Generate"}, {"", ""}, {"quit", "Quit Nuvra"}};
  t.menu_on_left_click = false;
  return t;
}

}  // namespace

Expected<void, std::string> setup_app(fw::App& app) {
  // 1. Local files, from the record in the data folder; no export survives a
  // restart, so the media of one a crash ended go.
  app.state().manage(local_files::load_local_files(app.app_data_dir()));
  render::remove_leftover_export_media(app.app_cache_dir());

  // 2. Tray: the only failure that stops the program.
  if (auto t = app.platform().create_tray(tray_spec(app.config())); !t) return make_unexpected(t.error());
  app.listen("tray://menu", [&app](const fw::Json& id) {
    if (id.is_string()) handle_tray_menu(app, id.get<std::string>());
  });
  app.listen("tray://icon", [&app](const fw::Json& j) {
    platform::TrayIconEvent ev;
    ev.kind = platform::TrayIconEvent::Kind(j.value("kind", 0));
    ev.button = platform::TrayIconEvent::Button(j.value("button", 0));
    ev.button_down = j.value("down", false);
    handle_tray_click(app, ev);
  });

  // 3. Background from the system appearance; white when it cannot be read.
  auto& pf = app.platform();
  if (pf.has_window(kMainWindow)) {
    auto ap = pf.window_appearance(kMainWindow);
    platform::Rgba color =
        ap && *ap == platform::Appearance::Dark ? platform::Rgba{9, 9, 13, 255} : platform::Rgba{255, 255, 255, 255};
    (void)app.set_background(kMainWindow, color);
  }

  // 4. Reveal fallback.
  // Timers hold the app weakly and act on the main loop: one that fires after
  // the loop has ended (a quit in the first seconds) does nothing.
  std::weak_ptr<fw::App> weak = app.shared_from_this();
  auto on_main_later = [weak](std::chrono::milliseconds delay, std::function<void(fw::App&)> fn) {
    rt::Runtime::instance().after(delay, [weak, fn = std::move(fn)] {
      if (auto a = weak.lock()) {
        a->run_on_main([weak, fn] {
          if (auto app = weak.lock()) fn(*app);
        });
      }
    });
  };
  on_main_later(3000ms, [](fw::App& a) { reveal_main_window_if_hidden(a); });

  // 5. Global shortcut, after start-up: the platform registers it on the main
  // loop, so it is queued there, and dropped with the app or the loop (a
  // worker holding the app could outlive the platform).
  app.run_on_main([weak] {
    auto a = weak.lock();
    if (!a) return;
    if (auto r = fw::register_global_shortcut(*a, kQuickShortcut); !r) {
      std::fprintf(stderr, "%s is unavailable: %s\n", kQuickShortcut, r.error().c_str());
      std::fflush(stderr);
    }
  });

  // 6. Files named on the command line: chosen at once, announced at 2.5 s.
  auto files = filter_file_arguments(app.args());
  local_files::register_chosen_paths(app.state(), files);
  if (!files.empty()) {
    on_main_later(2500ms, [files](fw::App& a) { emit_open_files(a, files); });
  }

  // 7. Deep links for the whole run.
  app.listen(fw::kDeepLinkEvent, [&app](const fw::Json& payload) { forward_deep_link(app, payload); });
  return {};
}

}  // namespace nuvra::shell
