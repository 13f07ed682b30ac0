#include "runtime/wiped_blocks.h"

#include <gtest/gtest.h>

#include <cstring>

namespace nuvra::rt {
namespace {

// glibc on x86-64 with 4 KiB pages: the usable sizes malloc gives.
TEST(WipedBlocks, OnlyABlockMappedForItselfIsLeftAsItIs) {
  struct Case {
    std::size_t usable;
    bool mapped;
  } cases[] = {
      {24, false},              // malloc(1)
      {4008, false},            // malloc(4000)
      {65528, false},           // malloc(65520)
      {262136, false},          // a large block an arena served (from its top or a merged free one)
      {4096 * 74 - 16, true},   // malloc(300000): 74 pages
      {4096 * 1025 - 16, true}  // malloc(4 MiB)
  };
  for (const auto& c : cases) EXPECT_EQ(is_mapped_block_size(c.usable, 4096), c.mapped) << c.usable;
}

TEST(WipedBlocks, ReallocKeepsTheBytesAndShrinksInPlace) {
  auto* p = static_cast<char*>(realloc_wiped(nullptr, 100));
  ASSERT_NE(p, nullptr);
  std::memset(p, 'a', 100);
  EXPECT_EQ(realloc_wiped(p, 10), p) << "a shrink leaves no freed tail";
  auto* q = static_cast<char*>(realloc_wiped(p, 1 << 20));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(std::string(q, 100), std::string(100, 'a'));
  auto* r = static_cast<char*>(realloc_wiped(q, 8 << 20));  // a mapped block grows too
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r, 100), std::string(100, 'a'));
  free_wiped(r);
  free_wiped(nullptr);
}

}  // namespace
}  // namespace nuvra::rt
