/*
 * Keeps the chosen paths, the root folders and the written files behind one lock. Start-up fills
 * roots and written files from the record; each later change to those two resolves the path, moves
 * it to the front, trims the list and saves while the lock is still held, so saves follow the
 * order of changes. Chosen paths stay in memory. Paths are canonicalised both when they are added
 * and when they are asked about, which is what lets different spellings of one file match.
 */
#include "local_files/registry.h"

#include <system_error>

#include "base/files/part_file.h"
#include "runtime/fd.h"
#include "runtime/json_reader.h"

namespace nuvra::local_files {

namespace fs = std::filesystem;

namespace {

// The record as text: a regular file the JSON reader would read, opened
// once (a link the user made is followed); anything else reads as none.
std::optional<std::string> read_record_file(const fs::path& p) {
  auto text = rt::read_checked(p, {rt::kJsonMaxBytes, rt::Links::follow});
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Runs before the bounds are applied, so an entry that no longer resolves takes up no place: of 70
// roots with 10 gone, 60 remain.
std::vector<fs::path> canonical_list(const std::vector<std::string>& in) {
  std::vector<fs::path> out;
  for (const auto& s : in) {
    if (auto c = files::canonical_path(s)) out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace

std::shared_ptr<LocalFiles> load_local_files(const Expected<fs::path, std::string>& data_folder) {
  auto state = std::make_shared<LocalFiles>();
  auto locked = state->record.lock();  // fresh: never poisoned
  LocalFilesRecord& rec = **locked;
  if (!data_folder) return state;
  // Set before the record is read, so that a first run without a record still knows where to save.
  rec.store_path = *data_folder / kRecordName;
  if (auto text = read_record_file(*rec.store_path)) {
    if (auto stored = parse_stored_record(*text)) {
      for (auto& r : canonical_list(stored->roots)) {
        // Only neighbouring duplicates merge.
        if (!rec.roots.empty() && files::same_path(rec.roots.back(), r)) continue;
        rec.roots.push_back(std::move(r));
      }
      if (rec.roots.size() > kMaxRoots) rec.roots.resize(kMaxRoots);
      for (auto& w : canonical_list(stored->written)) {
        if (rec.written.size() == kMaxWritten) break;
        rec.written.push_back(std::move(w));
      }
    }
  }
  // Stays empty when the folder does not exist yet, while store_path is set regardless and lets a
  // later save create the folder.
  rec.data_folder = files::canonical_path(*data_folder);
  return state;
}

void register_chosen_paths(LocalFiles& files, const std::vector<std::string>& paths) {
  // One lock covers the whole batch, and a path later in the list counts as more recently chosen.
  auto rec = files.record.lock();
  if (!rec) return;
  auto& chosen = (*rec)->chosen;
  for (const auto& p : paths) {
    // Beyond the bound the least recently chosen path goes: what was just
    // chosen must be readable.
    if (auto c = files::canonical_path(p)) chosen.insert(std::move(*c));
  }
}

void register_chosen_paths(fw::StateStore& states, const std::vector<std::string>& paths) {
  if (auto lf = states.get<LocalFiles>()) register_chosen_paths(*lf, paths);
}

Expected<void, std::string> store_record(const LocalFilesRecord& rec) {
  // Having nowhere to save counts as success.
  if (!rec.store_path) return {};
  std::vector<std::string> roots, written;
  for (const auto& r : rec.roots) roots.push_back(r.native());
  for (const auto& w : rec.written) written.push_back(w.native());
  auto text = serialize_stored_record(roots, written);
  if (!text) return make_unexpected(std::string("a path is not UTF-8"));
  // The code is not examined: if the folder cannot be made, the write below fails and reports it.
  std::error_code ec;
  fs::create_directories(rec.store_path->parent_path(), ec);
  return files::write_file_atomically(*rec.store_path,
                                      std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
}

void remember_written_file(LocalFiles& files, const fs::path& path) {
  auto rec = files.record.lock();
  if (!rec) return;
  auto c = files::canonical_path(path);
  if (!c) return;
  auto& w = (*rec)->written;
  // Erasing before inserting turns [a, b, c] plus c into [c, a, b], so a repeat in a full list
  // pushes nothing out.
  std::erase_if(w, [&](const fs::path& e) { return files::same_path(e, *c); });
  w.push_front(std::move(*c));
  while (w.size() > kMaxWritten) w.pop_back();
  (void)store_record(**rec);
}

void remember_written_file(fw::StateStore& states, const fs::path& path) {
  if (auto lf = states.get<LocalFiles>()) remember_written_file(*lf, path);
}

void remember_root(LocalFiles& files, const fs::path& folder) {
  auto rec = files.record.lock();
  if (!rec) return;
  auto c = files::canonical_path(folder);
  if (!c) return;
  auto& roots = (*rec)->roots;
  std::erase_if(roots, [&](const fs::path& e) { return files::same_path(e, *c); });
  // Moves from `c`, so it has to follow the comparison above.
  roots.insert(roots.begin(), std::move(*c));
  if (roots.size() > kMaxRoots) roots.resize(kMaxRoots);
  (void)store_record(**rec);
}

Expected<fs::path, fw::CommandError> ensure_path_chosen(const LocalFilesRecord& rec, std::string_view path) {
  auto refuse = [] { return make_unexpected(fw::CommandError::make("not_registered", kNotRegistered)); };
  // Tested before resolving, because canonical_path would resolve a relative path against the
  // working directory.
  if (path.empty() || path.front() != '/') return refuse();
  auto c = files::canonical_path(fs::path(std::string(path)));
  if (!c || !rec.chosen.contains(*c)) return refuse();
  // Returns the resolved path that was looked up, not the spelling passed in.
  return *c;
}

}  // namespace nuvra::local_files
