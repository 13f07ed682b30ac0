// The nine plugins the program registers, in this order: single instance,
// deep links, notifications, opener, dialogs, process, updater, window state,
// global shortcut. Their desktop behaviour goes through the platform.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.h"
#include "platform/desktop_services.h"

namespace nuvra::fw {

using SecondLaunchCallback = std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;
using ShortcutHandler = std::function<void(App& app, const std::string& shortcut, platform::ShortcutState state)>;

// Window-state kinds (bit flags).
inline constexpr std::uint32_t kStateSize = 1, kStatePosition = 2, kStateMaximized = 4, kStateVisible = 8,
                               kStateDecorations = 16, kStateFullscreen = 32;

std::unique_ptr<Plugin> single_instance_plugin(SecondLaunchCallback on_second_launch);
std::unique_ptr<Plugin> deep_link_plugin();
std::unique_ptr<Plugin> notification_plugin();
std::unique_ptr<Plugin> opener_plugin();
std::unique_ptr<Plugin> dialog_plugin();
std::unique_ptr<Plugin> process_plugin();
std::unique_ptr<Plugin> updater_plugin();
std::unique_ptr<Plugin> window_state_plugin(std::string file_name, std::uint32_t flags);
// The saved states by window label; empty when the file's text is not one object.
Json read_window_state_text(std::string_view text);
std::unique_ptr<Plugin> global_shortcut_plugin(ShortcutHandler handler);

// Registers an accelerator with the global-shortcut facility (blocking-pool safe).
Expected<void, std::string> register_global_shortcut(App& app, const std::string& accelerator);

// The deep-link facility's new-URL event name.
inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";

}  // namespace nuvra::fw
