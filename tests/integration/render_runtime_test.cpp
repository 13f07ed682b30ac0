// render_runtime_status through nuvra-headless against stand-in runtimes.
#include "support/render_runtime.h"

#include <gtest/gtest.h>

#include "support/headless_host.h"
#include "support/temp_dir.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

const char* kMissing = "The local renderer runtime is missing. Reinstall a build that includes video rendering.";

Json status_with_resources(const fs::path& resources) {
  HeadlessHost::Options o;
  o.env["NUVRA_RESOURCES_DIR"] = resources.string();
  HeadlessHost host(o);
  auto a = host.call("render_runtime_status");
  EXPECT_TRUE(a.contains("ok")) << a.dump();
  return a["ok"];
}

Json unavailable(const std::string& error) {
  Json j = Json::object();
  j["available"] = false;
  j["error"] = error;
  return j;
}

TEST(RenderRuntimeStatus, ACompleteRuntimeIsAvailable) {
  TempDir dir("nuvra-runtime");
  make_render_runtime(dir / "resources");
  auto s = status_with_resources(dir / "resources");
  // Comparing the dumped text also pins the key order and an explicit null error.
  EXPECT_EQ(s.dump(), R"({"available":true,"error":null})");

  // Links in the folder's own path and entries linked from elsewhere count.
  fs::create_symlink(dir / "resources", dir / "linked");
  auto rt = make_render_runtime(dir / "resources");
  fs::rename(rt.entry("node"), dir / "node-elsewhere");
  fs::create_symlink(dir / "node-elsewhere", rt.entry("node"));
  EXPECT_EQ(status_with_resources(dir / "linked").dump(), R"({"available":true,"error":null})");
}

TEST(RenderRuntimeStatus, EachMissingOrWrongEntryMakesTheRuntimeMissing) {
  TempDir dir("nuvra-runtime");
  int n = 0;
  // One stand-in per broken entry, all examined by one host each.
  for (const auto& entry : render_runtime_entries()) {
    for (const char* how : {"missing", "folder", "dangling link"}) {
      // A new folder for each case keeps one breakage from reaching the next: the first entry uses
      // r1 to r3, the second starts at r4.
      fs::path resources = dir / ("r" + std::to_string(++n));
      auto rt = make_render_runtime(resources);
      fs::path p = rt.entry(entry);
      // The entry has to go first, because neither a directory nor a symlink can be created over
      // an existing file. The "missing" case stops here.
      fs::remove(p);
      if (std::string(how) == "folder") fs::create_directories(p);
      if (std::string(how) == "dangling link") fs::create_symlink(dir / "nothing-here", p);
      EXPECT_EQ(status_with_resources(resources), unavailable(kMissing)) << entry << " " << how;
    }
  }
}

TEST(RenderRuntimeStatus, WithoutARuntimeFolderOrWithSeveralEntriesMissing) {
  TempDir dir("nuvra-runtime");
  fs::create_directories(dir / "empty-resources");
  EXPECT_EQ(status_with_resources(dir / "empty-resources"), unavailable(kMissing));
  EXPECT_EQ(status_with_resources(dir / "no-such-folder"), unavailable(kMissing));

  auto rt = make_render_runtime(dir / "two-missing");
  fs::remove(rt.entry("manifest.json"));
  fs::remove(rt.entry("worker.cjs"));
  EXPECT_EQ(status_with_resources(dir / "two-missing"), unavailable(kMissing));
}

}  // namespace
}  // namespace nuvra::test
