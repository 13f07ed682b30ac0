// malloc's blocks overwritten before they go back: the programs' operator
// delete and the allocators they give libcurl and OpenSSL free through these,
// so a freed copy of a credential (an argument, a header, a TLS record, an
// answer's body or text) is not left in the heap, whatever its size.
#pragma once

#include <cstddef>

namespace nuvra::rt {

// Overwrites the block `p` (from malloc; null: nothing), except one that
// malloc mapped for it alone: its pages go back to the system when freed.
void wipe_malloc_block(void* p) noexcept;
// wipe_malloc_block, then free.
void free_wiped(void* p) noexcept;
// realloc that leaves no copy behind: a block that must move is copied into
// a new one and the old one wiped; one that shrinks stays where it is.
// `n` of 0 is taken as 1; null when no memory (the block is then unchanged).
void* realloc_wiped(void* p, std::size_t n) noexcept;

// glibc: whether a block of this usable size (malloc_usable_size) was mapped
// for it alone. Such a block is whole pages less its two-word header; a
// block of an arena is a 16-byte multiple less one word.
bool is_mapped_block_size(std::size_t usable, std::size_t page) noexcept;

}  // namespace nuvra::rt
