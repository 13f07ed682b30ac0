// Looks for texts in another process's memory: every readable mapping of
// /proc/<pid>/maps, read through /proc/<pid>/mem (a parent may read its
// child's; Yama's ptrace_scope 2 or 3 refuses it to a normal user).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nuvra::test {

struct MemoryHit {
  std::string needle;
  std::uint64_t address = 0;
  std::string mapping;  // its line of /proc/<pid>/maps
  std::string context;  // the bytes around the hit, unprintable ones as '.'
};

// Every place where one of `needles` occurs; nullopt when the memory cannot be
// read at all. Mappings larger than `max_mapping` (a sanitizer's shadow) are
// left out.
std::optional<std::vector<MemoryHit>> find_in_process_memory(int pid, const std::vector<std::string>& needles,
                                                             std::uint64_t max_mapping = std::uint64_t(16) << 30);

// Pieces of `secret` of `width` bytes that overlap, so that a copy whose
// first bytes an allocator has overwritten with its own links is still found.
std::vector<std::string> secret_pieces(const std::string& secret, std::size_t width = 16);

// A random text of `n` hexadecimal digits, new in each run.
std::string random_secret(std::size_t n = 40);

}  // namespace nuvra::test
