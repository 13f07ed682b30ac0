/*
 * Takes job folders through a program's life in a temporary cache: made and held, swept at
 * start-up, removed at the end. The steps share one set of folders and depend on their order,
 * because the "ended" state lasts for the process until it is reset.
 */
#include "render/export_media.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "render/export_media_testing.h"
#include "support/temp_dir.h"

namespace nuvra::render {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// The start-up sweep takes only the folders of exports, and none that a
// running export holds; the program's end takes those, and no folder is
// made after it.
TEST(ExportMedia, LeftoversGoAtStartAndHeldFoldersAtTheEnd) {
  TempDir cache;
  const fs::path assets = cache / "render-assets";
  fs::create_directories(assets);
  const fs::path running = assets / "render-1";
  ASSERT_TRUE(make_media_folder(running));
  struct stat st {};
  ASSERT_EQ(::stat(running.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(make_media_folder(running)) << "already there";
  write_file(running / "a.mp4", "a");
  // Written straight to disk, not through make_media_folder, so nothing holds a lock on it, as
  // after a crash.
  write_file(assets / "render-2" / "b.mp4", "crashed");
  write_file(assets / ".render-3.gone" / "c.mp4", "half removed");
  write_file(assets / "render-x" / "d.mp4", "not a job's");
  write_file(assets / "keep.txt", "not a job's");
  // The name matches a job's and the target is a folder, so only the check of the link's own type
  // spares it.
  fs::create_symlink(assets / "render-x", assets / "render-4");

  // A flock belongs to the open file description, so the sweep's second open of render-1 conflicts
  // with the first even within this one process.
  remove_leftover_export_media(cache.path());
  EXPECT_TRUE(fs::exists(running / "a.mp4")) << "held by an export under way";
  EXPECT_FALSE(fs::exists(assets / "render-2"));
  EXPECT_FALSE(fs::exists(assets / ".render-3.gone"));
  EXPECT_TRUE(fs::exists(assets / "render-x" / "d.mp4"));
  EXPECT_TRUE(fs::exists(assets / "keep.txt"));
  EXPECT_TRUE(fs::is_symlink(assets / "render-4")) << "a link is not followed, nor taken";
  remove_leftover_export_media(make_unexpected(std::string("no cache folder")));

  // Resets the process-wide state however the test is left, so later tests can make folders.
  struct Again {
    ~Again() { allow_export_media_again_for_tests(); }
  } again;
  end_export_media();
  EXPECT_FALSE(fs::exists(running));
  EXPECT_FALSE(make_media_folder(assets / "render-5")) << "the program is ending";
  EXPECT_FALSE(fs::exists(assets / "render-5"));
  allow_export_media_again_for_tests();
  EXPECT_TRUE(make_media_folder(assets / "render-5"));
  remove_media_folder(assets / "render-5");
  EXPECT_FALSE(fs::exists(assets / "render-5"));
  EXPECT_FALSE(fs::exists(assets / ".render-5.gone"));
}

}  // namespace
}  // namespace nuvra::render
