/*
 * The window routines look up the window inside the on_main callback, so the check and the
 * operations after it run in one go, and a failed step does not stop the next.
 */
#include "shell/window_routines.h"

#include "platform/window.h"

namespace nuvra::shell {

using platform::WindowOp;

void show_main_window(fw::App& app) {
  app.on_main([&] {
    auto& pf = app.platform();
    if (!pf.has_window(kMainWindow)) return;
    (void)pf.window_op(kMainWindow, WindowOp::Show);
    (void)pf.window_op(kMainWindow, WindowOp::Unminimize);
    (void)pf.window_op(kMainWindow, WindowOp::Focus);
  });
}

void reveal_main_window_if_hidden(fw::App& app) {
  app.on_main([&] {
    auto& pf = app.platform();
    if (!pf.has_window(kMainWindow)) return;
    auto st = pf.window_state(kMainWindow);
    // An unreadable state counts as visible: the window is left alone.
    if (!st || st->visible) return;
    (void)pf.window_op(kMainWindow, WindowOp::Show);
    (void)pf.window_op(kMainWindow, WindowOp::Focus);
  });
}

void emit_open_files(fw::App& app, const std::vector<std::string>& paths) {
  app.emit_to(kMainWindow, "os-open-files", fw::Json(paths));
}

}  // namespace nuvra::shell
