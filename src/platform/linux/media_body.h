// How the loopback media server sends a file's bytes: from the page cache to
// the socket with sendfile(2), as a static file server does, never through
// this process's memory; a part of the file not in the page cache is read in
// on the blocking pool first, so that the server's loop never waits on the
// disk.
#pragma once

#ifndef NUVRA_BUILDING_PLATFORM_LINUX
#error "platform/linux/media_body.h is private to nuvra_platform_linux"
#endif

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace nuvra::platform::linux_gtk {

// Whether all of [offset, offset + length) is in the page cache. False when
// the kernel cannot tell (the caller then reads it in first).
bool file_range_cached(int fd, std::uint64_t offset, std::uint64_t length);

// Brings [offset, offset + length) into the page cache (may wait on the
// disk); false when the file ends first or cannot be read.
bool read_in_file_range(int fd, std::uint64_t offset, std::uint64_t length);

// sendfile(2) that never raises SIGPIPE, whether or not the program ignores it.
ssize_t send_file_range(int socket, int fd, off_t* offset, std::size_t count);

}  // namespace nuvra::platform::linux_gtk
