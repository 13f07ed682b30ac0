// Temporary part files: every file the program replaces is written to
// ".{name}.{32 hex}.nuvra-part" beside the target, created exclusively, then
// flushed to disk and renamed onto the target. A part file that is not
// committed is removed, so a failure never leaves one behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "runtime/expected.h"

namespace nuvra::local_files {

namespace fs = std::filesystem;

inline constexpr const char* kPartSuffix = ".nuvra-part";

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

  // Writes all of `data`; the system's error text on failure.
  Expected<void, std::string> write(std::span<const std::uint8_t> data);
  // fsync, close, rename onto `target` (replacing it), fsync the folder.
  Expected<void, std::string> commit(const fs::path& target);
  // Closes and removes the part file now.
  void discard();

 private:
  int fd_ = -1;
  fs::path path_;
};

// Creates the part file for `target` (16 names tried; "no free temporary file
// name" when all are taken; any other failure is the system's error text).
Expected<PartFile, std::string> create_temp_part_file(const fs::path& target);

// Writes `data` to `target` through a part file.
Expected<void, std::string> write_file_atomically(const fs::path& target, std::span<const std::uint8_t> data);

}  // namespace nuvra::local_files
