// setup_app: the one-time start-up pass once the main window exists: the
// chosen-file registry, tray, background, the 3-second reveal, the global
// shortcut, command-line files and deep links.
#pragma once

#ifndef NUVRA_BUILDING_SHELL
#error "shell/setup.h is private to nuvra_shell"
#endif

#include "framework/app.h"

namespace nuvra::shell {

inline constexpr const char* kQuickShortcut = "CmdOrCtrl+Shift+P";

// Fails only when the tray cannot be made.
Expected<void, std::string> setup_app(fw::App& app);

}  // namespace nuvra::shell
