// The framework's own command groups (app, event, window, webview, …) as far
// as this platform provides them. Permission checks happen before.
#pragma once

#ifndef NUVRA_BUILDING_FRAMEWORK
#error "framework/core_commands.h is private to nuvra_framework"
#endif

#include <string>

#include "framework/invoke.h"

namespace nuvra::fw {

class App;

// True when `group` is a core group; the call is then answered.
bool handle_core_command(App& app, const std::string& group, const std::string& cmd, Invoke& inv);

}  // namespace nuvra::fw
