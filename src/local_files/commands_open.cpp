// open_path (inline on the main thread) and reveal_in_folder (synchronous).
#include <system_error>

#include "base/files/paths.h"
#include "framework/app.h"
#include "local_files/commands.h"
#include "local_files/open_rules.h"

namespace nuvra::local_files {

void open_path(fw::CommandCall& call) {
  auto lf = call.app().state().get<LocalFiles>();
  // Read before the check because check_open_path takes the flag as well as the path; an absent
  // flag means open.
  const bool reveal = call.opt_flag("reveal").value_or(false);
  auto path = check_open_path(*lf, call.text("path"), reveal);
  if (!path) return call.reject(path.error());
  auto done = reveal ? call.app().reveal_path(path->native()) : call.app().open_uri(files::file_uri(*path));
  if (!done) return call.reject(fw::CommandError::make("io", "could not open that path"));
  call.resolve(nullptr);
}

void reveal_in_folder(fw::CommandCall& call) {
  const std::string text = call.text("path");
  // The system call takes a C string that ends at the first NUL, so the rest of the name would be
  // dropped and another file resolved.
  if (text.find('\0') != std::string::npos) return call.reject_text("file name contained an unexpected NUL byte");
  std::error_code ec;
  // canonical() follows links and needs the target to exist, so a missing file is answered with
  // the system's error text and nothing is revealed.
  auto path = std::filesystem::canonical(text, ec);
  if (ec) return call.reject_text(files::os_error_text(ec.value()));
  if (auto r = call.app().reveal_path(path.native()); !r) return call.reject_text(r.error());
  call.resolve(nullptr);
}

}  // namespace nuvra::local_files
