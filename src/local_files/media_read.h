// Reading a chosen file for the page: at most the smaller of the caller's
// limit and 512 MiB, allocated once, never more than limit + 1 bytes read, so
// a file that grows while it is read cannot exhaust memory. Only a regular
// file reached through no link is read; it is opened without waiting.
#pragma once

#ifndef NUVRA_BUILDING_LOCAL_FILES
#error "local_files/media_read.h is private to nuvra_local_files"
#endif

#include <cstdint>
#include <filesystem>

#include "framework/command_error.h"
#include "framework/json.h"
#include "runtime/expected.h"

namespace nuvra::local_files {

inline constexpr std::uint64_t kMaxReadBytes = 536'870'912;  // 512 MiB

// io "could not read the file" (also for what is not a regular file, or a
// path through a link) or too_large "larger than {limit} bytes".
Expected<fw::Bytes, fw::CommandError> read_file_limited(const std::filesystem::path& path, std::uint64_t limit);

fw::CommandError too_large(std::uint64_t limit);

}  // namespace nuvra::local_files
