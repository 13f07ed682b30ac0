/*
 * Searches the memory of a running process for given texts, and makes secrets and overlapping
 * pieces of them to search for. The mapping list gives the address ranges; each range is read in
 * blocks into one buffer that keeps the end of the previous block in front of the new bytes. The
 * process is not stopped here, so the result shows memory as it was while each block was read.
 */
#include "support/process_memory.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

namespace nuvra::test {

namespace {

struct Mapping {
  std::uint64_t begin = 0, end = 0;
  std::string line;
};

std::vector<Mapping> readable_mappings(int pid) {
  std::vector<Mapping> out;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    std::string range, perms;
    in >> range >> perms;
    // Mappings without read permission are left out.
    if (perms.empty() || perms[0] != 'r') continue;
    const auto dash = range.find('-');
    if (dash == std::string::npos) continue;
    Mapping m;
    m.begin = std::stoull(range.substr(0, dash), nullptr, 16);
    m.end = std::stoull(range.substr(dash + 1), nullptr, 16);
    m.line = line;
    out.push_back(std::move(m));
  }
  return out;
}

std::string printable(const char* p, std::size_t n) {
  std::string s(p, n);
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '.';
  }
  return s;
}

}  // namespace

std::optional<std::vector<MemoryHit>> find_in_process_memory(int pid, const std::vector<std::string>& needles,
                                                             std::uint64_t max_mapping) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::size_t longest = 0;
  for (const auto& n : needles) longest = std::max(longest, n.size());
  constexpr std::size_t kBlock = 4 << 20;
  constexpr std::size_t kContext = 160;
  // Room for the largest carried tail (longest needle plus 160 bytes) in front of a full 4 MiB
  // block.
  std::vector<char> buf(kBlock + longest + 2 * kContext);
  std::vector<MemoryHit> hits;
  bool read_any = false;
  for (const auto& m : readable_mappings(pid)) {
    if (m.end - m.begin > max_mapping) continue;
    // Each block is read with the tail of the one before, so a text across
    // the boundary is found once.
    std::size_t carried = 0;
    for (std::uint64_t at = m.begin; at < m.end;) {
      const std::size_t want = std::size_t(std::min<std::uint64_t>(kBlock, m.end - at));
      const ssize_t got = ::pread(fd, buf.data() + carried, want, off_t(at));
      if (got <= 0) break;  // [vvar] and the like
      read_any = true;
      const std::size_t have = carried + std::size_t(got);
      // The process address of the first byte in the buffer: with 200 bytes carried and a block
      // read at 0x5000, it is 0x4f38.
      const std::uint64_t base = at - carried;
      for (const auto& needle : needles) {
        const char* p = buf.data();
        const char* end = buf.data() + have;
        while (const void* f = ::memmem(p, std::size_t(end - p), needle.data(), needle.size())) {
          const char* hit = static_cast<const char*>(f);
          // With 200 bytes carried and a 40-byte needle, a hit at offset 160 ends at 200 and was
          // already reported; one at 161 reaches into the new bytes and counts.
          const std::size_t off = std::size_t(hit - buf.data());
          // A hit wholly inside the carried tail was found in the block before.
          if (off + needle.size() > carried) {
            const std::size_t from = off > kContext ? off - kContext : 0;
            const std::size_t to = std::min(have, off + needle.size() + kContext);
            hits.push_back({needle, base + off, m.line, printable(buf.data() + from, to - from)});
          }
          // Moving on by one byte also finds overlapping hits: "aa" occurs twice in "aaa".
          p = hit + 1;
        }
      }
      // A read may return less than asked, so the position moves by what arrived.
      at += std::uint64_t(got);
      // The extra context bytes let a hit just after a boundary still show what stood before it.
      carried = std::min(have, longest + kContext);
      std::memmove(buf.data(), buf.data() + have - carried, carried);
    }
  }
  ::close(fd);
  // An empty list means memory was read and held no needle; nullopt means nothing could be read.
  if (!read_any) return std::nullopt;
  return hits;
}

std::vector<std::string> secret_pieces(const std::string& secret, std::size_t width) {
  std::vector<std::string> out;
  if (secret.size() <= width) return {secret};
  // Neighbours share a quarter of their width. For 40 bytes and width 16 the step is 12 and the
  // pieces start at 0, 12 and 24; for 42 bytes they start at 0, 12, 24 and 26, as the last is
  // aligned to the end.
  const std::size_t step = width * 3 / 4;
  for (std::size_t at = 0;; at += step) {
    if (at + width >= secret.size()) {
      out.push_back(secret.substr(secret.size() - width));
      break;
    }
    out.push_back(secret.substr(at, width));
  }
  return out;
}

std::string random_secret(std::size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::mt19937_64 gen(rd());
  std::string s(n, '0');
  // 16 divides the generator's range evenly, so the remainder favours no digit.
  for (char& c : s) c = kHex[gen() % 16];
  return s;
}

}  // namespace nuvra::test
