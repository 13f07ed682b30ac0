// Writing a file the user chose in a save panel: always through a part file
// beside it and a rename, so a failed write never costs the old file.
#pragma once

#ifndef NUVRA_BUILDING_LOCAL_FILES
#error "local_files/save_file.h is private to nuvra_local_files"
#endif

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/expected.h"

namespace nuvra::local_files {

inline constexpr std::size_t kMaxSaveBytes = 536'870'912;   // 512 MiB, save_bytes
inline constexpr std::size_t kMaxExportBytes = 67'108'864;  // 64 MiB, save_export_file

// The last component of an export's name when it is an ordinary name
// ("sub/report.pdf" gives "report.pdf"); nullopt for "", ".", "..", "/".
std::optional<std::string> export_proposed_name(std::string_view name);

// Replaces the file at `chosen` with `bytes` as an in-place write would: a
// link is written through (the link stays), an existing file keeps its
// permission bits; the system's error text on failure, the old file intact.
Expected<void, std::string> replace_chosen_file(const std::filesystem::path& chosen,
                                                std::span<const std::uint8_t> bytes);

}  // namespace nuvra::local_files
