// The options both programs answer before anything starts: no toolkit, no
// bus name, no tray, no runtime threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "framework/config.h"
#include "platform/platform.h"

namespace nuvra::shell {

// "--version" or "--help" as the first argument (args[0] is the program):
// the text to print on standard output before exiting with status 0.
// Nothing for any other command line, which starts the program.
std::optional<std::string> info_option_text(const platform::Platform& platform, const fw::Config& config,
                                            const std::vector<std::string>& args);

// Prints that text and gives the exit status, or gives nothing.
std::optional<int> answer_info_option(const platform::Platform& platform, const std::vector<std::string>& args);

}  // namespace nuvra::shell
