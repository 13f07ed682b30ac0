// Where `save_url_to_dir` may write: the name through the sanitiser and the
// media-type list, the folder (only an absolute one) normalised and tested
// against the start-up and launch folders (as given and through its links),
// created, opened once and tested again where its descriptor really is, and
// a free name in it reserved by an empty placeholder. Everything after the tests happens
// relative to the open folder, so swapping a component of its path for a
// link cannot move the write into a refused folder.
#pragma once

#include <filesystem>
#include <string>

#include "base/files/open_folder.h"
#include "base/files/part_file.h"
#include "framework/command_error.h"
#include "local_files/folder_rules.h"
#include "runtime/expected.h"

namespace nuvra::local_files {

inline constexpr const char* kAutoSaveTypeRefused = "Nuvra only auto-saves images, video, audio and 3D models";
inline constexpr const char* kFolderRefused = "Nuvra does not save into that folder";
inline constexpr const char* kFolderUnprepared = "could not prepare the auto-save folder";

struct AutoSaveTarget {
  files::OpenFolder folder;         // the tested folder, held open
  std::string name;                 // the placeholder's name in it
  std::filesystem::path path;       // the normalised folder joined with the name (the answer)
  files::ReservedName placeholder;  // held until the download is committed onto it
};

// The reserved placeholder, or type_refused, dir_refused or io.
Expected<AutoSaveTarget, fw::CommandError> reserve_auto_save_target(const std::string& dir,
                                                                    const std::string& file_name,
                                                                    const LaunchFolders& launch);

// After the write: the folder's path still leads to a folder the rules allow.
// When it does not, the saved file is removed from the open folder and the
// answer is dir_refused.
Expected<void, fw::CommandError> confirm_auto_save_target(const AutoSaveTarget& target, const LaunchFolders& launch);

}  // namespace nuvra::local_files
