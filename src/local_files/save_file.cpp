#include "local_files/save_file.h"

#include <sys/stat.h>

#include "local_files/part_file.h"
#include "local_files/paths.h"

namespace nuvra::local_files {

std::optional<std::string> export_proposed_name(std::string_view name) {
  std::string last;
  bool any = false;
  for (const auto& c : fs::path(std::string(name))) {
    if (c.empty() || c == ".") continue;
    last = c.native();
    any = true;
  }
  if (!any || last == ".." || last == "/") return std::nullopt;
  return last;
}

Expected<void, std::string> replace_chosen_file(const fs::path& chosen, std::span<const std::uint8_t> bytes) {
  fs::path target = chosen;
  struct stat st {};
  if (::lstat(chosen.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (auto c = canonical_path(chosen)) target = *c;  // a dangling link is replaced itself
  }
  std::optional<unsigned> mode;
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  auto part = create_temp_part_file(target);
  if (!part) return make_unexpected(part.error());
  if (auto w = part->write(bytes); !w) return w;
  if (mode) {
    if (auto m = part->set_mode(*mode); !m) return m;
  }
  return part->commit(target);
}

}  // namespace nuvra::local_files
