// Free-name search of auto-saving: reserves "name", else "stem (1).ext",
// "stem (2).ext", ... by creating an empty placeholder exclusively, so two
// saves of one name never get the same file. Anything at a name, a dangling
// symbolic link included, makes it taken. The placeholder is held until the
// download is committed onto it, so the program's end can remove it.
#pragma once

#ifndef NUVRA_BUILDING_LOCAL_FILES
#error "local_files/free_name.h is private to nuvra_local_files"
#endif

#include <filesystem>
#include <string>

#include "base/files/open_folder.h"
#include "base/files/part_file.h"
#include "runtime/expected.h"

namespace nuvra::local_files {

inline constexpr int kReserveAttempts = 10000;

// The reserved placeholder inside `folder`, or the system's error text (also
// after 10,000 lost races).
Expected<files::ReservedName, std::string> reserve_free_name(const files::OpenFolder& folder, const std::string& name);

// "a.png" with n = 2 gives "a (2).png"; "nuvra" stands for an empty stem.
std::string numbered_name(const std::string& name, unsigned long n);

}  // namespace nuvra::local_files
