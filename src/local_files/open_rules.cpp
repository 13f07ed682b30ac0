/*
 * Decides whether a path may be opened or revealed, holding the record's lock throughout so that
 * the lists cannot change during the check. The path must be absolute and is made canonical before
 * it is compared with the roots, the data folder and the written files.
 */
#include "local_files/open_rules.h"

#include <system_error>

#include "base/files/paths.h"
#include "local_files/name_rules.h"

namespace nuvra::local_files {

namespace fs = std::filesystem;

namespace {

bool is_allowed(const LocalFilesRecord& rec, const fs::path& p) {
  for (const auto& root : rec.roots) {
    if (files::is_within(p, root)) return true;
  }
  if (rec.data_folder && files::is_within(p, *rec.data_folder)) return true;
  for (const auto& w : rec.written) {
    if (files::same_path(p, w) || files::same_path(p, w.parent_path())) return true;
  }
  return false;
}

}  // namespace

Expected<fs::path, fw::CommandError> check_open_path(LocalFiles& files, std::string_view path, bool reveal) {
  auto rec = files.record.lock();
  if (!rec) return make_unexpected(fw::CommandError::make("busy", fw::kBusy));
  auto outside = [] { return make_unexpected(fw::CommandError::make("outside_roots", kOutsideRoots)); };
  if (path.empty() || path.front() != '/') return outside();
  // The canonical form is both judged and returned, so a link inside a root that leads outside is
  // refused by its destination.
  auto c = files::canonical_path(fs::path(std::string(path)));
  if (!c || !is_allowed(**rec, *c)) return outside();
  std::error_code ec;
  // Folders have no type to test, so they pass here.
  if (!reveal && fs::is_regular_file(*c, ec)) {
    auto ext = lowercase_file_extension(*c);
    if (!ext || !is_openable_type(*ext)) {
      return make_unexpected(fw::CommandError::make("type_refused", kOpenTypeRefused));
    }
  }
  return *c;
}

}  // namespace nuvra::local_files
