/*
 * Checks system_media_tools against folders built in a temporary directory, with small shell stubs
 * in place of ffmpeg and ffprobe. One test walks a table of path lists, the other moves the whole
 * process into the temporary folder for a single call.
 */
#include "native_media/tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace nuvra::native_media {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void tool(const fs::path& p, fs::perms mode = fs::perms::owner_all) {
  test::write_file(p, "#!/bin/sh\n");
  fs::permissions(p, mode);
}

TEST(SystemMediaTools, EachToolIsTheFirstExecutableFileOfItsNameOnThePath) {
  TempDir dir("nuvra-path");
  const fs::path a = dir / "a", b = dir / "b", c = dir / "c", d = dir / "d";
  for (const auto& f : {a, b, c, d}) fs::create_directories(f);
  struct Case {
    const char* what;
    std::string path;
    std::string ffmpeg, ffprobe;  // expected, empty: nothing found
  };
  // a: ffmpeg only, not executable; b: ffmpeg a folder, ffprobe a link;
  // c: both; d: ffmpeg only.
  tool(a / "ffmpeg", fs::perms::owner_read | fs::perms::owner_write);
  // A folder normally carries execute bits, so only a check for a regular file passes this one
  // over.
  fs::create_directories(b / "ffmpeg");
  tool(dir / "real-ffprobe");
  // The link's target lies in a folder no case lists, and the path expected back is the link's
  // own, not the target's.
  fs::create_symlink(dir / "real-ffprobe", b / "ffprobe");
  tool(c / "ffmpeg");
  tool(c / "ffprobe");
  tool(d / "ffmpeg");
  const Case cases[] = {
      {"later folders are searched", a.string() + ":" + c.string(), (c / "ffmpeg").string(), (c / "ffprobe").string()},
      {"a file without execute permission and a folder are passed over; a link counts",
       a.string() + ":" + b.string() + ":" + c.string(), (c / "ffmpeg").string(), (b / "ffprobe").string()},
      {"empty entries are skipped", "::" + c.string() + ":", (c / "ffmpeg").string(), (c / "ffprobe").string()},
      {"ffprobe without ffmpeg is nothing", b.string(), "", ""},
      {"ffmpeg without ffprobe is nothing", d.string(), "", ""},
      {"an empty list", "", "", ""},
  };
  for (const auto& k : cases) {
    auto t = system_media_tools(k.path);
    if (k.ffmpeg.empty()) {
      EXPECT_FALSE(t) << k.what;
      continue;
    }
    // ASSERT rather than EXPECT, since the next lines dereference t.
    ASSERT_TRUE(t) << k.what;
    EXPECT_EQ(t->ffmpeg, k.ffmpeg) << k.what;
    EXPECT_EQ(t->ffprobe, k.ffprobe) << k.what;
  }
}

TEST(SystemMediaTools, ARelativeEntryNeverNamesTheWorkingFolder) {
  TempDir dir("nuvra-path");
  tool(dir / "bin" / "ffmpeg");
  tool(dir / "bin" / "ffprobe");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  // Both tools do exist under bin, so a lookup that resolved relative entries would find them
  // here.
  auto t = system_media_tools("bin:.");
  // Restored before the check and before TempDir goes, so later tests in this process don't start
  // in its folder.
  fs::current_path(before);
  EXPECT_FALSE(t);
}

}  // namespace
}  // namespace nuvra::native_media
