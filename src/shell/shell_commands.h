// The shell's own commands.
#pragma once

#include "framework/command_args.h"

namespace nuvra::shell {

void notify(fw::CommandCall& call);
void app_ready(fw::CommandCall& call);
void hide_main_window(fw::CommandCall& call);

}  // namespace nuvra::shell
