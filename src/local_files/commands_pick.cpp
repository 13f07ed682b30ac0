// pick_directory, pick_local_media and read_local_media.
#include <exception>

#include "framework/app.h"
#include "local_files/commands.h"
#include "local_files/dialogs.h"
#include "local_files/media_read.h"
#include "local_files/registry.h"
#include "runtime/runtime.h"

namespace nuvra::local_files {

namespace fs = std::filesystem;

rt::Task<void> pick_directory(fw::CommandCall& call) {
  auto answer = co_await ask_folder(call);
  // A dismissed panel and an empty answer both resolve with null; only an entry that is no local
  // path is an error.
  if (!answer || answer->empty()) co_return call.resolve(nullptr);
  auto folder = local_path_of(answer->front());
  if (!folder) co_return call.reject_text("URL is not a valid path");
  if (auto lf = call.app().state().get<LocalFiles>()) remember_root(*lf, *folder);
  call.resolve(files::display_path(*folder));
}

rt::Task<void> pick_local_media(fw::CommandCall& call) {
  auto answer = co_await ask_open(call, call.opt_flag("multiple").value_or(false));
  fw::Json out = fw::Json::array();
  std::vector<std::string> paths;
  // A dismissed panel becomes an empty list here, so the page gets an empty array and not null.
  // Entries that are no local path are skipped, so the answer can be shorter than the selection.
  for (const auto& entry : answer.value_or(std::vector<std::string>{})) {
    auto p = local_path_of(entry);
    if (!p) continue;
    paths.push_back(p->native());
    out.push_back(files::display_path(*p));
  }
  // Registered before the call resolves, so the page cannot ask for a path that is not yet known
  // as chosen. The native form is registered, while the page receives the display form.
  register_chosen_paths(call.app().state(), paths);
  call.resolve(std::move(out));
}

rt::Task<void> read_local_media(fw::CommandCall& call) {
  auto lf = call.app().state().get<LocalFiles>();
  // Starts out as the busy error, which stands when the record's lock is not obtained.
  Expected<fs::path, fw::CommandError> path = make_unexpected(fw::CommandError::make("busy", fw::kBusy));
  // The lock lives only for this statement, so it is released before the file is read on the
  // blocking pool.
  if (auto rec = lf->record.lock()) path = ensure_path_chosen(**rec, call.text("path"));
  if (!path) co_return call.reject(path.error());

  // The page can lower the limit but not raise it: a maxBytes above kMaxReadBytes is cut to that
  // bound.
  const std::uint64_t limit = std::min(call.count("maxBytes"), kMaxReadBytes);
  Expected<fw::Bytes, fw::CommandError> bytes =
      make_unexpected(fw::CommandError::make("io", "could not read the file"));
  try {
    // The job owns copies of the path and the limit, so it needs nothing from this frame.
    bytes = co_await rt::blocking([p = *path, limit] { return read_file_limited(p, limit); });
  } catch (const std::exception&) {
    // The blocking task failed (an allocation, most likely): already io.
  }
  if (!bytes) co_return call.reject(bytes.error());
  call.resolve_bytes(std::move(*bytes));
}

}  // namespace nuvra::local_files
