// Random bytes: the one source the program draws them from (the kernel's,
// through getrandom), for names, nonces, keys and boundaries alike.
#pragma once

#include <cstddef>

namespace nuvra::rt {

// Fills `size` bytes at `out` from the system's random source; false when it
// gives fewer (what it gave stays).
bool fill_random(void* out, std::size_t size);

}  // namespace nuvra::rt
