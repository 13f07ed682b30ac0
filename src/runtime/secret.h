// Credentials in memory: their bytes are overwritten before the memory that
// held them is given back, so no freed block keeps a bearer or a key.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace nuvra::rt {

// Overwrites the text's bytes, then empties it and gives its memory back.
void wipe_secret(std::string& secret);
// Overwrites `n` bytes at `p` (memory about to be freed by its owner).
void wipe_bytes(char* p, std::size_t n);

// Overwrites bulk bytes that may have carried a credential (an input line,
// an output line); unlike wipe_bytes, not shown to the observer.
void wipe_buffer(void* p, std::size_t n);

// Overwrites `bytes` of the stack below the caller's frame: where a call that
// has just returned kept its locals (a writer's buffers, short strings).
void wipe_stack_below(std::size_t bytes = 64 * 1024);

// An allocator whose blocks are overwritten before they are freed, whatever
// their size: for a buffer that grows while it holds such bytes.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe_buffer(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};

using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

}  // namespace nuvra::rt
