/*
 * Each command works through the call's app and then resolves with null, so the page is not told
 * whether a window operation failed.
 */
#include "shell/shell_commands.h"

#include "framework/app.h"
#include "platform/window.h"
#include "shell/window_routines.h"

namespace nuvra::shell {

void notify(fw::CommandCall& call) {
  // Whether the system shows it is not looked at.
  call.app().notify(call.text("title"), call.text("body"));
  call.resolve(nullptr);
}

void app_ready(fw::CommandCall& call) {
  reveal_main_window_if_hidden(call.app());
  call.resolve(nullptr);
}

void hide_main_window(fw::CommandCall& call) {
  auto& app = call.app();
  // Without a main window there is nothing to hide, and the call still resolves.
  if (app.has_window(kMainWindow)) (void)app.window_op(kMainWindow, platform::WindowOp::Hide);
  call.resolve(nullptr);
}

}  // namespace nuvra::shell
