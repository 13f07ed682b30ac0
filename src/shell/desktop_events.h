// How desktop events reach the program: window and webview events, the tray,
// the global shortcut, deep links and second launches. None reports errors.
#pragma once

#ifndef NUVRA_BUILDING_SHELL
#error "shell/desktop_events.h is private to nuvra_shell"
#endif

#include <string>
#include <vector>

#include "framework/app.h"
#include "platform/desktop_services.h"
#include "platform/window.h"

namespace nuvra::shell {

bool handle_window_event(fw::App& app, const std::string& label, const platform::WindowEvent& ev);
void handle_webview_event(fw::App& app, const std::string& label, const platform::WindowEvent& ev);
void handle_tray_menu(fw::App& app, const std::string& id);
void handle_tray_click(fw::App& app, const platform::TrayIconEvent& ev);
void handle_global_shortcut(fw::App& app, const std::string& shortcut, platform::ShortcutState state);
void forward_deep_link(fw::App& app, const fw::Json& payload);
void open_files_handler(fw::App& app, std::vector<std::string> args, std::string cwd);

// Keeps arguments after the first that do not begin with "-" and name an
// existing regular file (symbolic links followed), made absolute against
// `cwd` (the launch's own working directory; empty: this process's); order
// and duplicates kept.
std::vector<std::string> filter_file_arguments(const std::vector<std::string>& args, const std::string& cwd = {});

}  // namespace nuvra::shell
