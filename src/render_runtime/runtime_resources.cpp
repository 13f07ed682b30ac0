/*
 * Finds the renderer's runtime folder and hands it out only if its required files are all there.
 * The application-level functions pass their resources folder to the same check, and the FFmpeg
 * path is built on its result, so an absent page or manifest withholds FFmpeg too.
 */
#include "render_runtime/runtime_resources.h"

#include <system_error>

#include "framework/app.h"

namespace nuvra::render_runtime {

namespace fs = std::filesystem;

Expected<fs::path, std::string> runtime_folder_in(const fs::path& resources_dir) {
  if (resources_dir.empty()) return make_unexpected(std::string(kResourcesUnavailable));
  const fs::path runtime = resources_dir / kRuntimeFolderName;
  for (const auto& entry : kRuntimeEntries) {
    std::string rel = entry.path;
    if (entry.executable) rel += kExeSuffix;
    std::error_code ec;
    // Links are followed: a link to a regular file counts, a dangling one not.
    if (!fs::is_regular_file(fs::status(runtime / rel, ec))) return make_unexpected(std::string(kRuntimeMissing));
  }
  std::error_code ec;
  // Resolves the folder's own path; links inside it stay as they are.
  fs::path canonical = fs::canonical(runtime, ec);
  if (ec) return make_unexpected(std::string(kResourcesUnopenable));
  return canonical;
}

Expected<fs::path, std::string> render_runtime_resources(const fw::App& app) {
  return runtime_folder_in(app.resource_dir());
}

Expected<fs::path, std::string> render_runtime_ffmpeg(const fw::App& app) {
  auto runtime = render_runtime_resources(app);
  if (!runtime) return make_unexpected(runtime.error());
  return *runtime / (std::string("binaries/ffmpeg") + kExeSuffix);
}

}  // namespace nuvra::render_runtime
