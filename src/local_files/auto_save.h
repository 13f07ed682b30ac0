// Where `save_url_to_dir` may write: the name through the sanitiser and the
// media-type list, the folder normalised and tested against the start-up and
// launch folders (as given and through its links), created, and a free name
// in it reserved by an empty placeholder.
#pragma once

#include <filesystem>
#include <string>

#include "framework/command_error.h"
#include "local_files/folder_rules.h"
#include "runtime/expected.h"

namespace nuvra::local_files {

inline constexpr const char* kAutoSaveTypeRefused = "Nuvra only auto-saves images, video, audio and 3D models";
inline constexpr const char* kFolderRefused = "Nuvra does not save into that folder";
inline constexpr const char* kFolderUnprepared = "could not prepare the auto-save folder";

// The reserved placeholder (normalised folder joined with the final name),
// or type_refused, dir_refused or io.
Expected<fs::path, fw::CommandError> reserve_auto_save_target(const std::string& dir, const std::string& file_name,
                                                              const LaunchFolders& launch);

}  // namespace nuvra::local_files
