// The panels the local-file commands show, through the platform's dialog
// service (GTK file choosers on the desktop, the scripted queue headless).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/command_args.h"
#include "runtime/task.h"

namespace nuvra::local_files {

// An answer entry as a local file path: absolute and without a NUL, or nullopt.
std::optional<std::filesystem::path> local_path_of(const std::string& entry);

// Shows the call's panel (no title, no starting folder, no filters); the
// task resumes with the answer, nullopt when it was dismissed.
rt::Task<std::optional<std::vector<std::string>>> ask_folder(const fw::CommandCall& call);
rt::Task<std::optional<std::vector<std::string>>> ask_open(const fw::CommandCall& call, bool multiple);
rt::Task<std::optional<std::string>> ask_save(const fw::CommandCall& call, std::string proposed_name);

}  // namespace nuvra::local_files
