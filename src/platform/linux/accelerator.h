// Accelerator texts of the program ("CmdOrCtrl+Shift+P") in GTK's form
// ("<Ctrl><Shift>P"). On Linux Cmd-or-Ctrl means Ctrl; Cmd, Super and Meta
// mean the Super key.
#pragma once

#ifndef NUVRA_BUILDING_PLATFORM_LINUX
#error "platform/linux/accelerator.h is private to nuvra_platform_linux"
#endif

#include <string>
#include <string_view>

#include "runtime/expected.h"

namespace nuvra::platform::linux_gtk {

Expected<std::string, std::string> to_gtk_accelerator(std::string_view accelerator);

}  // namespace nuvra::platform::linux_gtk
