#include "runtime/wiped_blocks.h"

#include <malloc.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>

namespace nuvra::rt {

namespace {

// A sanitizer's allocator keeps freed blocks of every size in quarantine,
// and its usable sizes are the sizes asked for: every block is wiped.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHeapKeepsMappedBlocks = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kHeapKeepsMappedBlocks = true;
#else
constexpr bool kHeapKeepsMappedBlocks = false;
#endif
#else
constexpr bool kHeapKeepsMappedBlocks = false;
#endif

std::size_t page_size() noexcept {
  static const std::size_t page = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? std::size_t(p) : std::size_t(4096);
  }();
  return page;
}

bool mapped(std::size_t usable) noexcept {
  return !kHeapKeepsMappedBlocks && is_mapped_block_size(usable, page_size());
}

}  // namespace

bool is_mapped_block_size(std::size_t usable, std::size_t page) noexcept {
  return (usable + 2 * sizeof(std::size_t)) % page == 0;
}

void wipe_malloc_block(void* p) noexcept {
  if (!p) return;
  const std::size_t n = ::malloc_usable_size(p);
  if (!mapped(n)) ::explicit_bzero(p, n);
}

void free_wiped(void* p) noexcept {
  wipe_malloc_block(p);
  std::free(p);
}

void* realloc_wiped(void* p, std::size_t n) noexcept {
  if (n == 0) n = 1;
  if (!p) return std::malloc(n);
  const std::size_t had = ::malloc_usable_size(p);
  if (n <= had) return p;
  // glibc moves a mapped block with mremap, whose old pages go away.
  if (mapped(had)) return std::realloc(p, n);
  void* q = std::malloc(n);
  if (!q) return nullptr;
  ::memcpy(q, p, had);
  free_wiped(p);
  return q;
}

}  // namespace nuvra::rt
