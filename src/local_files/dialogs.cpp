/*
 * Builds a dialog request for each kind of panel and awaits the platform's answer through the
 * call. The answers are raw strings, so callers pass each entry through local_path_of before using
 * it as a file.
 */
#include "local_files/dialogs.h"

#include "platform/dialog.h"

namespace nuvra::local_files {

namespace {

using platform::DialogRequest;

DialogRequest request(DialogRequest::Kind kind, std::string proposed = {}) {
  DialogRequest r;
  r.kind = kind;
  r.proposed_name = std::move(proposed);
  return r;
}

}  // namespace

std::optional<std::filesystem::path> local_path_of(const std::string& entry) {
  // A NUL would cut the path short at the system call: another file.
  if (entry.empty() || entry.front() != '/' || entry.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(entry);
}

rt::Task<std::optional<std::vector<std::string>>> ask_folder(const fw::CommandCall& call) {
  co_return co_await call.show_dialog(request(DialogRequest::Kind::Folder));
}

rt::Task<std::optional<std::vector<std::string>>> ask_open(const fw::CommandCall& call, bool multiple) {
  co_return co_await call.show_dialog(
      request(multiple ? DialogRequest::Kind::OpenFiles : DialogRequest::Kind::OpenFile));
}

rt::Task<std::optional<std::string>> ask_save(const fw::CommandCall& call, std::string proposed_name) {
  auto a = co_await call.show_dialog(request(DialogRequest::Kind::Save, std::move(proposed_name)));
  // An empty answer list counts as dismissed.
  if (!a || a->empty()) co_return std::nullopt;
  // A save panel has one target, so entries after the first are ignored.
  co_return a->front();
}

}  // namespace nuvra::local_files
