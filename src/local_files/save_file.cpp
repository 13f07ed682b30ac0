/*
 * Reduces an export's proposed name to its last ordinary path component, and replaces a chosen
 * file through the shared atomic writer.
 */
#include "local_files/save_file.h"

#include "base/files/part_file.h"
#include "base/files/paths.h"

namespace nuvra::local_files {

namespace fs = std::filesystem;

std::optional<std::string> export_proposed_name(std::string_view name) {
  std::string last;
  bool any = false;
  for (const auto& c : fs::path(std::string(name))) {
    // A trailing slash yields an empty last component, so "sub/" gives "sub".
    if (c.empty() || c == ".") continue;
    last = c.native();
    any = true;
  }
  if (!any || last == ".." || last == "/") return std::nullopt;
  return last;
}

Expected<void, std::string> replace_chosen_file(const fs::path& chosen, std::span<const std::uint8_t> bytes) {
  return files::write_file_atomically(chosen, bytes);
}

}  // namespace nuvra::local_files
