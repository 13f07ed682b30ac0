// A folder held open by a descriptor. Files inside it are created, probed,
// renamed and removed relative to the descriptor, so a path component that is
// swapped for a link after the folder was opened cannot redirect a write.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "runtime/expected.h"

namespace nuvra::files {

class OpenFolder {
 public:
  OpenFolder() = default;
  // Opens `dir` (the working folder when empty) as a folder, following
  // links; the error number on failure.
  static Expected<OpenFolder, int> open(const std::filesystem::path& dir);
  // `name` inside `parent`, never through a link.
  static Expected<OpenFolder, int> open_child(const OpenFolder& parent, const std::string& name);

  bool valid() const { return fd_ && *fd_ >= 0; }
  int fd() const { return fd_ ? *fd_ : -1; }
  // The path it was opened by (for answers and messages).
  const std::filesystem::path& path() const { return path_; }
  // Where the descriptor's folder is now, through the kernel; nullopt when it
  // cannot be told (removed, or /proc missing).
  std::optional<std::filesystem::path> real_path() const;

 private:
  OpenFolder(int fd, std::filesystem::path path);
  std::shared_ptr<const int> fd_;  // closed with the last copy
  std::filesystem::path path_;
};

}  // namespace nuvra::files
