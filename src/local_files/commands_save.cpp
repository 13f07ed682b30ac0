// save_bytes and save_export_file: bytes from the page through a save panel.
#include <exception>

#include "base/files/part_file.h"
#include "framework/app.h"
#include "local_files/commands.h"
#include "local_files/dialogs.h"
#include "local_files/media_read.h"
#include "local_files/raw_args.h"
#include "local_files/registry.h"
#include "local_files/sanitize.h"
#include "local_files/save_file.h"
#include "runtime/runtime.h"

namespace nuvra::local_files {

namespace {

// Runs the write on the blocking pool; a failed task is `failed`.
rt::Task<Expected<void, std::string>> write_off_task(std::function<Expected<void, std::string>()> fn,
                                                     std::string failed) {
  // An error returned by the write passes through unchanged; only a thrown std::exception is
  // replaced by the `failed` text after the handler.
  try {
    co_return co_await rt::blocking(std::move(fn));
  } catch (const std::exception&) {
  }
  co_return make_unexpected(std::move(failed));
}

}  // namespace

rt::Task<void> save_bytes(fw::CommandCall& call) {
  auto args = save_bytes_args(call.body(), call.headers());
  if (!args) co_return call.reject(args.error());
  auto bytes = args->bytes();
  // Emptiness and size are tested before the panel opens, so nobody picks a name for a save that
  // must fail.
  if (bytes.empty()) co_return call.reject(fw::CommandError::make("invalid_argument", "nothing to save"));
  if (bytes.size() > kMaxSaveBytes) co_return call.reject(too_large(kMaxSaveBytes));

  auto chosen = co_await ask_save(call, sanitize_file_name(args->name));
  // A dismissed panel and an entry that is no local path end the same way here, with null.
  // save_export_file tells the two apart and rejects the second.
  auto target = chosen ? local_path_of(*chosen) : std::nullopt;
  if (!target) co_return call.resolve(nullptr);

  // Capturing by reference works because `target` and `bytes` live in this coroutine's frame,
  // which stays suspended until the write has ended. Starting the write without awaiting it would
  // break that.
  auto written =
      co_await write_off_task([&] { return files::write_file_atomically(*target, bytes); }, fw::kBackgroundTaskFailed);
  if (!written) co_return call.reject(fw::CommandError::make("io", "could not save the file"));
  // Only reached after a successful write, so a failed save registers nothing.
  remember_written_file(call.app().state(), *target);
  call.resolve(files::display_path(*target));
}

rt::Task<void> save_export_file(fw::CommandCall& call) {
  auto args = save_export_args(call.body(), call.headers());
  if (!args) co_return call.reject_text(args.error());
  auto bytes = args->bytes();
  // Both ends of the range share one message, and exactly kMaxExportBytes is still accepted.
  if (bytes.empty() || bytes.size() > kMaxExportBytes) {
    co_return call.reject_text("Export file is empty or exceeds 64 MB");
  }
  // A name that cannot be proposed rejects the call before any panel is shown.
  auto name = export_proposed_name(args->name);
  if (!name) co_return call.reject_text(kInvalidExportName);

  auto chosen = co_await ask_save(call, *name);
  if (!chosen) co_return call.resolve(nullptr);
  auto target = local_path_of(*chosen);
  if (!target) co_return call.reject_text("URL is not a valid path");

  auto written =
      co_await write_off_task([&] { return replace_chosen_file(*target, bytes); }, fw::kBackgroundTaskFailed);
  // The write's own text goes to the page, or fw::kBackgroundTaskFailed when the task threw;
  // save_bytes answers with a fixed text instead.
  if (!written) co_return call.reject_text(written.error());
  call.resolve(files::display_path(*target));
}

}  // namespace nuvra::local_files
