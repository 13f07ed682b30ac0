// app_main: assembles the application (plugins, managed states, the media
// scheme, handlers, the compiled configuration) over a platform and runs it.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace nuvra::shell {

// Returns the exit status once the event loop ends.
int app_main(platform::Platform& platform, std::vector<std::string> args);

}  // namespace nuvra::shell
