// The headless host's desktop lines ({"desktop":kind,…}): what a desktop
// would report, played to the program on its main loop. A member with a
// fixed set of values that holds anything else refuses the line.
#pragma once

#ifndef NUVRA_BUILDING_PLATFORM_HEADLESS
#error "platform/headless/desktop_lines.h is private to nuvra_platform_headless"
#endif

#include "platform/headless/headless_platform.h"
#include "platform/headless/line_writer.h"

namespace nuvra::platform::headless {

// Plays the line, or writes {"protocol_error":…}: "unknown line" for an
// unknown kind, "{member} must be …" for a value outside its set.
void handle_desktop_line(HeadlessPlatform& platform, LineWriter& out, const Json& j);

}  // namespace nuvra::platform::headless
