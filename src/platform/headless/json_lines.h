// The headless host's protocol: JSON lines on stdin drive the program (command
// calls, dialog answers, desktop events, quit); answers, channel messages, app
// events and platform actions leave on stdout, one JSON value per line.
#pragma once

#include <string_view>

#include "platform/bridge.h"
#include "platform/headless/headless_platform.h"
#include "platform/headless/line_writer.h"

namespace nuvra::platform::headless {

// Handles one input line; false for {"quit":true}. Malformed lines are
// reported as {"protocol_error": "..."}.
bool handle_input_line(HeadlessPlatform& platform, LineWriter& out, std::string_view line);

// Reads stdin on a thread of its own until EOF or quit, then asks the
// platform to exit.
void start_stdin_reader(HeadlessPlatform& platform, LineWriter& out);

}  // namespace nuvra::platform::headless
