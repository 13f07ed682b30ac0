/*
 * Builds runtime folders in temporary directories and checks which ones runtime_folder_in accepts
 * and what path or message it returns.
 */
#include "render_runtime/runtime_resources.h"

#include <gtest/gtest.h>

#include "support/render_runtime.h"
#include "support/temp_dir.h"

namespace nuvra::render_runtime {
namespace {

namespace fs = std::filesystem;

// The resources folder is reached through a link, and the answer must name the real folder.
// Entries inside may themselves be links.
TEST(RuntimeFolder, TheCanonicalFolderWithLinksInItsPathResolved) {
  test::TempDir dir("nuvra-runtime");
  test::make_render_runtime(dir / "real");
  fs::create_symlink(dir / "real", dir / "via-link");
  auto folder = runtime_folder_in(dir / "via-link");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, fs::canonical(dir / "real" / "render-runtime"));
  EXPECT_TRUE(folder->is_absolute());
  // The FFmpeg given out is the folder's own, whatever it links to.
  EXPECT_TRUE(fs::is_symlink(*folder / "binaries/ffmpeg"));
}

TEST(RuntimeFolder, AnUnknownResourcesFolderAndAnIncompleteRuntime) {
  EXPECT_EQ(runtime_folder_in({}).error(), "Renderer resources are unavailable");
  test::TempDir dir("nuvra-runtime");
  auto rt = test::make_render_runtime(dir.path());
  fs::remove(rt.entry("manifest.json"));
  EXPECT_EQ(runtime_folder_in(dir.path()).error(), kRuntimeMissing);
  // Put back so that the next refusal can come only from binaries/remotion.
  test::write_file(rt.entry("manifest.json"), "{}");
  fs::remove(rt.entry("binaries/remotion"));
  // A directory under the right name is not enough, since an entry must be a regular file.
  fs::create_directories(rt.entry("binaries/remotion"));
  EXPECT_EQ(runtime_folder_in(dir.path()).error(), kRuntimeMissing);
}

}  // namespace
}  // namespace nuvra::render_runtime
