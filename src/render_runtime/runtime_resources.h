// The renderer runtime: the "render-runtime" folder inside the resources
// folder, which ships the worker, its JavaScript runtime, the headless browser,
// the FFmpeg tools and the composition page. Nothing is cached: every call
// looks at the folder again.
#pragma once

#include <array>
#include <filesystem>
#include <string>

#include "runtime/expected.h"

namespace nuvra::fw {
class App;
}

namespace nuvra::render_runtime {

inline constexpr const char* kResourcesUnavailable = "Renderer resources are unavailable";
inline constexpr const char* kRuntimeMissing =
    "The local renderer runtime is missing. Reinstall a build that includes video rendering.";
inline constexpr const char* kResourcesUnopenable = "Renderer resources could not be opened";

inline constexpr const char* kRuntimeFolderName = "render-runtime";
// Executables carry no suffix on Linux.
inline constexpr const char* kExeSuffix = "";

// The entries a complete runtime holds, in the order they are checked
// (executables without their suffix).
struct RuntimeEntry {
  const char* path;
  bool executable;
};
inline constexpr std::array<RuntimeEntry, 8> kRuntimeEntries = {{
    {"node", true},
    {"worker.cjs", false},
    {"browser/chrome-headless-shell", true},
    {"binaries/ffmpeg", true},
    {"binaries/ffprobe", true},
    {"binaries/remotion", true},
    {"composition/index.html", false},
    {"manifest.json", false},
}};

// The canonical runtime folder under `resources_dir` (empty: unknown), or one
// of the three messages above.
Expected<std::filesystem::path, std::string> runtime_folder_in(const std::filesystem::path& resources_dir);

// The same for the application's resources folder.
Expected<std::filesystem::path, std::string> render_runtime_resources(const fw::App& app);

// The runtime's FFmpeg, given out only when the whole runtime is complete.
Expected<std::filesystem::path, std::string> render_runtime_ffmpeg(const fw::App& app);

}  // namespace nuvra::render_runtime
