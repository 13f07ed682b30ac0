// The library media of exports on disk: one folder per job in
// "render-assets/" of the cache folder. A job's folder is made here and held
// under a lock while the job runs; it goes when the job ends, when the program
// ends (quit, a signal), and at the next start when a crash left it behind.
// No export survives a restart, so nothing there is kept.
#pragma once

#include <filesystem>
#include <string>

#include "runtime/expected.h"

namespace nuvra::render {

// Makes the job's folder (mode 0700) and holds it; false when it cannot be
// made or the program is ending.
bool make_media_folder(const std::filesystem::path& folder);

// Removes the folder with everything in it (failures ignored) and lets it go.
void remove_media_folder(const std::filesystem::path& folder);

// The program's end: removes the folder of every export still under way; no
// folder is made afterwards.
void end_export_media();

// Start-up: removes the job folders left in "render-assets/" of `cache`,
// except those a running instance of the program holds.
void remove_leftover_export_media(const Expected<std::filesystem::path, std::string>& cache);

}  // namespace nuvra::render
