/*
 * Builds the plain runtime first, then replaces two of its placeholder files with links, each
 * removed beforehand because a link cannot be created over an existing name.
 */
#include "support/stand_in_worker.h"

#include "support/build_paths.h"

namespace nuvra::test {

namespace fs = std::filesystem;

RenderRuntime make_stand_in_runtime(const fs::path& resources) {
  auto rt = make_render_runtime(resources);
  fs::remove(rt.entry("node"));
  fs::create_symlink("/usr/bin/node", rt.entry("node"));
  fs::remove(rt.entry("worker.cjs"));
  fs::create_symlink(fs::path(source_dir()) / "tests/support/worker.cjs", rt.entry("worker.cjs"));
  return rt;
}

}  // namespace nuvra::test
