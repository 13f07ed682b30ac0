// Temporary part files: every file the program writes whole and replaces is
// written to a part file beside the target (".{name}.{32 hex}.nuvra-part",
// or a name the folder's owner gives), created exclusively, then flushed to
// disk and renamed onto the target. A part file that is not committed is
// removed (on every failure and when the PartFile is dropped), so only a
// crash can leave one behind, and never a half-written target. The part file
// lives in its folder's descriptor: created, renamed and removed relative to
// it. A replaced file keeps its permission bits and, where the process may,
// its owner; the part file is never more open than it while it is written.
//
// The program's end (end_unfinished_writes) removes every part file not yet
// committed and every name still reserved for a write (the auto-save
// placeholder), and refuses new ones, so quitting during a download leaves
// nothing behind in the user's folders.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "base/files/open_folder.h"
#include "runtime/expected.h"
#include "runtime/fd.h"

namespace nuvra::files {

inline constexpr const char* kPartSuffix = ".nuvra-part";
inline constexpr int kPartAttempts = 16;
inline constexpr const char* kNoFreePartName = "no free temporary file name";
// The longest file name the file systems take, in bytes.
inline constexpr std::size_t kFileSystemNameBytes = 255;

class PartFile {
 public:
  PartFile() = default;
  PartFile(int fd, OpenFolder folder, std::string name, std::string target, std::uint64_t hold);
  PartFile(PartFile&& o) noexcept;
  PartFile& operator=(PartFile&& o) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();  // removes the part file unless committed

  const std::filesystem::path& path() const { return path_; }

  // Where the last write or commit failed, for messages that name the step.
  enum class Step { none, write, flush, mode, close, rename };
  Step failed_step() const { return failed_; }

  // Writes all of `data`; on failure the part file is removed and the
  // system's error text returned.
  Expected<void, std::string> write(std::span<const std::uint8_t> data);
  // fsync, the replaced file's mode and owner, close, rename onto the target
  // (replacing it), fsync the folder. On failure the part file is removed and
  // the target left as it was.
  Expected<void, std::string> commit();
  // Closes and removes the part file now.
  void discard();
  // Closes the part file and leaves it where it is, no longer the program's
  // to remove: for a folder whose owner clears it (the media work folder).
  void leave();

 private:
  Expected<void, std::string> fail(Step step, int error);

  std::uint64_t hold_ = 0;  // its entry among the unfinished writes
  rt::Fd fd_;
  OpenFolder folder_;
  std::string name_;    // the part file's name in folder_
  std::string target_;  // the name it replaces
  std::filesystem::path path_;
  Step failed_ = Step::none;
};

// How a part file is made.
struct PartOptions {
  // Its permission bits while it is written, and the new file's when it
  // replaces none, before the file-creation mask; never more open than the
  // file it replaces, whose own bits it takes at the commit.
  ::mode_t mode = 0666;
  // The part-file names to try; none: ".{name}.{32 hex}.nuvra-part".
  std::function<std::string()> next_name;
};

// A keyed SipHash-1-3 of (selector, counter, nanoseconds), with a fresh key
// from the system's random source on every call.
std::uint64_t random_u64(std::uint64_t counter, unsigned __int128 nanos, std::uint64_t selector);

// ".{name}.{32 hex}.nuvra-part" for `target` ("nuvra" when it has no file
// name; bytes that are not UTF-8 become U+FFFD). A name too long for that to
// fit in 255 bytes is cut at a character boundary, so every name a file
// system allows can be written.
std::string part_file_name(const std::filesystem::path& target, std::uint64_t a, std::uint64_t b);

// Creates the part file for `target` in the target's folder (16 names tried;
// "no free temporary file name" when all are taken; any other failure is the
// system's error text).
Expected<PartFile, std::string> create_temp_part_file(const std::filesystem::path& target,
                                                      const PartOptions& options = {});
// The same for `target_name` inside a folder already open.
Expected<PartFile, std::string> create_temp_part_file(const OpenFolder& folder, const std::string& target_name,
                                                      const PartOptions& options = {});
// The same with the part-file names drawn from `next_name` (tests use it to
// meet taken names).
inline Expected<PartFile, std::string> create_temp_part_file(const std::filesystem::path& target,
                                                             const std::function<std::string()>& next_name) {
  return create_temp_part_file(target, PartOptions{.next_name = next_name});
}

// A part file under a name of the program's own beside `target` (the media
// cache's "{name}.part", the media settings' ".tmp"). Whatever holds that name
// is no write of this run (a part file a crash left, a link, a FIFO, an empty
// folder): it is removed first, so nothing is written through it. The
// system's error text when the file cannot be made.
Expected<PartFile, std::string> create_named_part_file(const std::filesystem::path& target,
                                                       const std::string& part_name);
// The file a tool wrote by its path at `part_name` beside `target` (FFmpeg's
// outputs, the peaks file), taken over to be committed as a part file: opened
// through no link, and only a regular file ("not a regular file").
Expected<PartFile, std::string> adopt_part_file(const std::filesystem::path& target, const std::string& part_name);

// A name created empty in an open folder and held for a write still to come
// (the auto-save placeholder). Committing a part file onto it ends the hold
// and keeps the file; end_unfinished_writes removes it; so does remove().
// Dropping the hold keeps the file.
class ReservedName {
 public:
  ReservedName() = default;
  ReservedName(ReservedName&& o) noexcept;
  ReservedName& operator=(ReservedName&& o) noexcept;
  ReservedName(const ReservedName&) = delete;
  ReservedName& operator=(const ReservedName&) = delete;
  ~ReservedName();

  const std::string& name() const { return name_; }
  // Removes the file unless a commit or the program's end took it over.
  void remove();

 private:
  friend Expected<ReservedName, int> create_reserved_name(const OpenFolder& folder, const std::string& name);
  std::uint64_t hold_ = 0;
  std::string name_;
};

// Creates `name` inside `folder` exclusively (0666 before the file-creation
// mask, never through a link) and holds it; the error number on failure
// (EEXIST when taken, ECANCELED once the program is ending).
Expected<ReservedName, int> create_reserved_name(const OpenFolder& folder, const std::string& name);

// For the program's end, from any thread: removes every part file not yet
// committed and every reserved name still held; from then on creating a
// part file or a reserved name, writing and committing fail ("Operation
// canceled").
void end_unfinished_writes();

// Replaces the file at `target` with `data` through a part file, as an
// in-place write would: a link is written through (a dangling link is
// replaced itself) and the file keeps its mode and owner: the saves of the
// local files and their registry.
Expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                  std::span<const std::uint8_t> data);

}  // namespace nuvra::files
