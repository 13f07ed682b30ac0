// Replacing the program's own file with an update: the bytes go to a part
// file beside it (files::PartFile: created exclusively and private, then the
// target's mode), are flushed to disk, and are renamed over the target in one
// step; the folder is flushed after. A failure leaves the old file untouched
// and no part file behind.
#pragma once

#ifndef NUVRA_BUILDING_PLATFORM_LINUX
#error "platform/linux/self_replace.h is private to nuvra_platform_linux"
#endif

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "runtime/expected.h"

namespace nuvra::platform::linux_gtk {

Expected<void, std::string> replace_file_atomically(const std::filesystem::path& target,
                                                    std::span<const std::uint8_t> data);

// The running program's file (resolved when the process starts, so it still
// names the path after the file was replaced).
const std::filesystem::path& own_executable();

}  // namespace nuvra::platform::linux_gtk
