// Temporary part files: every file the program replaces is written to
// ".{name}.{32 hex}.nuvra-part" beside the target, created exclusively, then
// flushed to disk and renamed onto the target. A part file that is not
// committed is removed (on every failure and when the PartFile is dropped),
// so only a crash can leave one behind, and never a half-written target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "runtime/expected.h"

namespace nuvra::local_files {

namespace fs = std::filesystem;

inline constexpr const char* kPartSuffix = ".nuvra-part";
inline constexpr int kPartAttempts = 16;
inline constexpr const char* kNoFreePartName = "no free temporary file name";

class PartFile {
 public:
  PartFile() = default;
  PartFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  PartFile(PartFile&& o) noexcept;
  PartFile& operator=(PartFile&& o) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();  // removes the part file unless committed

  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }

  // Writes all of `data`; on failure the part file is removed and the
  // system's error text returned.
  Expected<void, std::string> write(std::span<const std::uint8_t> data);
  // Gives the part file these permission bits (before a commit).
  Expected<void, std::string> set_mode(unsigned mode);
  // fsync, close, rename onto `target` (replacing it), fsync the folder. On
  // failure the part file is removed and the target left as it was.
  Expected<void, std::string> commit(const fs::path& target);
  // Closes and removes the part file now.
  void discard();

 private:
  int fd_ = -1;
  fs::path path_;
};

// A keyed SipHash-1-3 of (selector, counter, nanoseconds), with a fresh key
// from the system's random source on every call.
std::uint64_t random_u64(std::uint64_t counter, unsigned __int128 nanos, std::uint64_t selector);

// ".{name}.{32 hex}.nuvra-part" for `target` ("nuvra" when it has no file
// name; bytes that are not UTF-8 become U+FFFD).
std::string part_file_name(const fs::path& target, std::uint64_t a, std::uint64_t b);

// Creates the part file for `target` (16 names tried; "no free temporary file
// name" when all are taken; any other failure is the system's error text).
Expected<PartFile, std::string> create_temp_part_file(const fs::path& target);

// The same with the part-file names drawn from `next_name` (tests use it to
// meet taken names).
Expected<PartFile, std::string> create_temp_part_file(const fs::path& target,
                                                      const std::function<std::string()>& next_name);

// Writes `data` to `target` through a part file.
Expected<void, std::string> write_file_atomically(const fs::path& target, std::span<const std::uint8_t> data);

}  // namespace nuvra::local_files
