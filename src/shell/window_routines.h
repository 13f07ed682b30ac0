// Window routines on "main": each does nothing when the window does not
// exist and ignores every failure.
#pragma once

#ifndef NUVRA_BUILDING_SHELL
#error "shell/window_routines.h is private to nuvra_shell"
#endif

#include <string>
#include <vector>

#include "framework/app.h"

namespace nuvra::shell {

inline constexpr const char* kMainWindow = "main";

// Show, unminimize, focus.
void show_main_window(fw::App& app);
// Show and focus only when not visible.
void reveal_main_window_if_hidden(fw::App& app);
// Sends "os-open-files" with the paths to "main".
void emit_open_files(fw::App& app, const std::vector<std::string>& paths);

}  // namespace nuvra::shell
