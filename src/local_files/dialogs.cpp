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

std::optional<std::vector<std::string>> ask_folder(const fw::CommandCall& call) {
  return call.show_dialog(request(DialogRequest::Kind::Folder));
}

std::optional<std::vector<std::string>> ask_open(const fw::CommandCall& call, bool multiple) {
  return call.show_dialog(request(multiple ? DialogRequest::Kind::OpenFiles : DialogRequest::Kind::OpenFile));
}

std::optional<std::string> ask_save(const fw::CommandCall& call, const std::string& proposed_name) {
  auto a = call.show_dialog(request(DialogRequest::Kind::Save, proposed_name));
  if (!a) return std::nullopt;
  // An empty answer list counts as dismissed.
  if (a->empty()) return std::nullopt;
  return a->front();
}

}  // namespace nuvra::local_files
