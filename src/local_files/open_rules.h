// The policy of `open_path`: a path opens only when it lies in a picked
// folder or the application data folder, or is a saved file or the folder
// that holds one; a regular file opens only when it is a media or document
// type (revealing skips the type test).
#pragma once

#ifndef NUVRA_BUILDING_LOCAL_FILES
#error "local_files/open_rules.h is private to nuvra_local_files"
#endif

#include <filesystem>
#include <string_view>

#include "framework/command_error.h"
#include "local_files/state.h"
#include "runtime/expected.h"

namespace nuvra::local_files {

inline constexpr const char* kOutsideRoots = "that path is outside the allowed folders";
inline constexpr const char* kOpenTypeRefused = "Nuvra opens only media and documents";

// Under the LocalFiles lock: the canonical path to open or reveal, or busy,
// outside_roots or type_refused.
Expected<std::filesystem::path, fw::CommandError> check_open_path(LocalFiles& files, std::string_view path,
                                                                  bool reveal);

}  // namespace nuvra::local_files
