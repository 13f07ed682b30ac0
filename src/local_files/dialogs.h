// The panels the local-file commands show, through the platform's dialog
// service (GTK file choosers on the desktop, the scripted queue headless).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/command_args.h"

namespace nuvra::local_files {

// An answer entry as a local file path: absolute and without a NUL, or nullopt.
std::optional<std::filesystem::path> local_path_of(const std::string& entry);

// Shows the call's panel (no title, no starting folder, no filters) and waits
// for it on the calling task; nullopt when it was dismissed.
std::optional<std::vector<std::string>> ask_folder(const fw::CommandCall& call);
std::optional<std::vector<std::string>> ask_open(const fw::CommandCall& call, bool multiple);
std::optional<std::string> ask_save(const fw::CommandCall& call, const std::string& proposed_name);

}  // namespace nuvra::local_files
