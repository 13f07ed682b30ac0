// The temporary folder fixture cleans up only what lies inside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A link inside to a file or folder outside leaves the target's mode as it
// was (swap tests put links to /dev/zero there), while a read-only folder
// inside is still removed.
TEST(TempDirFixture, ItsEndChangesNothingOutsideIt) {
  TempDir outside("nuvra-outside");
  const fs::path file = outside / "file", folder = outside / "folder";
  write_file(file, "x");
  fs::create_directory(folder);
  ::chmod(file.c_str(), 0600);
  ::chmod(folder.c_str(), 0500);

  fs::path inside;
  {
    TempDir dir("nuvra-inside");
    inside = dir.path();
    fs::create_symlink(file, dir / "link-to-file");
    fs::create_directory_symlink(folder, dir / "link-to-folder");
    fs::create_directories(dir / "ro" / "deeper");
    write_file(dir / "ro" / "deeper" / "f", "y");
    ::chmod((dir / "ro" / "deeper").c_str(), 0500);
    ::chmod((dir / "ro").c_str(), 0500);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(inside)));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(folder), 0500u);
  ::chmod(folder.c_str(), 0700);
}

}  // namespace
}  // namespace nuvra::test
