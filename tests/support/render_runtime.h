// A stand-in renderer runtime for tests: "<resources>/render-runtime" with
// binaries/ffmpeg and binaries/ffprobe linked to the system's tools and the
// other entries as plain files. Point the headless host at it with
// NUVRA_RESOURCES_DIR=<resources>.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace nuvra::test {

inline constexpr const char* kSystemFfmpeg = "/usr/bin/ffmpeg";
inline constexpr const char* kSystemFfprobe = "/usr/bin/ffprobe";

struct RenderRuntime {
  std::filesystem::path resources;  // the folder NUVRA_RESOURCES_DIR names
  std::filesystem::path folder;     // resources / "render-runtime"
  std::filesystem::path ffmpeg() const { return folder / "binaries" / "ffmpeg"; }
  std::filesystem::path ffprobe() const { return folder / "binaries" / "ffprobe"; }
  std::filesystem::path entry(const std::string& rel) const { return folder / rel; }
};

// The eight entries in the order the program checks them.
const std::vector<std::string>& render_runtime_entries();

// Lays out a complete runtime under `resources` (created when missing).
RenderRuntime make_render_runtime(const std::filesystem::path& resources,
                                  const std::filesystem::path& ffmpeg = kSystemFfmpeg,
                                  const std::filesystem::path& ffprobe = kSystemFfprobe);

}  // namespace nuvra::test
