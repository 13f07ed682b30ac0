/*
 * Lays out a folder that has every entry of a renderer runtime, with real tools only for ffmpeg
 * and ffprobe. One list of entries drives the layout and is also given to callers, so a name added
 * there is created here as well, as a plain file unless it gets its own case.
 */
#include "support/render_runtime.h"

#include "support/temp_dir.h"

namespace nuvra::test {

namespace fs = std::filesystem;

const std::vector<std::string>& render_runtime_entries() {
  static const std::vector<std::string> entries = {"node",
                                                   "worker.cjs",
                                                   "browser/chrome-headless-shell",
                                                   "binaries/ffmpeg",
                                                   "binaries/ffprobe",
                                                   "binaries/remotion",
                                                   "composition/index.html",
                                                   "manifest.json"};
  return entries;
}

RenderRuntime make_render_runtime(const fs::path& resources, const fs::path& ffmpeg, const fs::path& ffprobe) {
  RenderRuntime rt{resources, resources / "render-runtime"};
  fs::create_directories(rt.folder / "binaries");
  for (const auto& rel : render_runtime_entries()) {
    fs::path p = rt.folder / rel;
    if (rel == "binaries/ffmpeg" || rel == "binaries/ffprobe") {
      // Creating a link fails when the name exists, so an earlier one is removed and the same
      // folder can be laid out again.
      fs::remove(p);
      fs::create_symlink(rel == "binaries/ffmpeg" ? ffmpeg : ffprobe, p);
    } else {
      write_file(p, rel == "manifest.json" ? "{}\n" : "stand-in\n");
    }
  }
  return rt;
}

}  // namespace nuvra::test
