/*
 * Asks getrandom for the remaining bytes until the buffer is full, as one call may give fewer.
 */
#include "runtime/random.h"

#include <sys/random.h>

#include <cstdint>

#include "runtime/fd.h"

namespace nuvra::rt {

bool fill_random(void* out, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(out);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = retry_on_eintr([&] { return ::getrandom(p + got, size - got, 0); });
    // Zero fails too, or the loop could spin forever.
    if (n <= 0) return false;
    got += std::size_t(n);
  }
  return true;
}

}  // namespace nuvra::rt
