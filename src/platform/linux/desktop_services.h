// The desktop's services behind the platform calls: the system appearance,
// notifications (libnotify), progress on the launcher entry, opening URIs
// and revealing files, file dialogs
// (GtkFileChooserNative, the desktop portal where present), the tray (an
// app indicator) and the global shortcut (keybinder, X11 only).
#pragma once

#ifndef NUVRA_BUILDING_PLATFORM_LINUX
#error "platform/linux/desktop_services.h is private to nuvra_platform_linux"
#endif

#include "platform/desktop_services.h"
#include "platform/dialog.h"
#include "platform/linux/core.h"
#include "platform/window.h"

namespace nuvra::platform::linux_gtk {

// The portal's colour scheme, else GTK's dark-theme preference or theme name.
Appearance system_appearance();

void send_notification(const std::string& app_name, const std::string& title, const std::string& body);

// The desktop entry that `./dev install` writes, as docks name it.
inline constexpr const char* kLauncherAppUri = "application://nuvra.desktop";
// Docks and task managers show a launcher entry's progress from the
// "Update" signal of com.canonical.Unity.LauncherEntry on the session bus.
Expected<void, std::string> show_launcher_progress(GDBusConnection* bus, const ProgressBar& bar);
Expected<void, std::string> open_with_default_app(const std::string& uri_or_path);
Expected<void, std::string> reveal_in_file_manager(const std::string& path);

void show_file_dialog(Core& core, const DialogRequest& req, std::function<void(DialogAnswer)> done);

Expected<void, std::string> create_app_indicator(Core& core, const TraySpec& spec);
// Where the tray's icon goes: "$XDG_RUNTIME_DIR/{identifier}", a folder that
// ends with the session. Empty when that variable is unset or relative: the
// tray then shows a generic icon rather than leave a file in the cache,
// whose folder holds only the media caches.
std::string tray_icon_dir(const std::string& identifier);
// The tray's icon as "nuvra-tray.png" in `dir` (made if missing): `dir`, or
// empty when there is no folder or icon, or it cannot be written (no part
// file stays).
std::string write_tray_icon(const std::string& dir, const TraySpec& spec);

Expected<void, std::string> bind_global_shortcut(Core& core, const std::string& accelerator);
void unbind_global_shortcut(const std::string& accelerator);

}  // namespace nuvra::platform::linux_gtk
