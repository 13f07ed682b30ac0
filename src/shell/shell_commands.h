// The shell's own commands.
#pragma once

#ifndef NUVRA_BUILDING_SHELL
#error "shell/shell_commands.h is private to nuvra_shell"
#endif

#include "framework/command_args.h"

namespace nuvra::shell {

void notify(fw::CommandCall& call);
// A repeated call changes nothing while the main window is visible, so it does not take focus.
void app_ready(fw::CommandCall& call);
void hide_main_window(fw::CommandCall& call);

}  // namespace nuvra::shell
