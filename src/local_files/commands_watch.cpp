// set_watch_folder: replaces the watch of the one watched folder.
#include <system_error>

#include "base/files/paths.h"
#include "framework/app.h"
#include "local_files/commands.h"
#include "local_files/folder_rules.h"
#include "local_files/registry.h"
#include "local_files/watcher.h"
#include "runtime/text.h"

namespace nuvra::local_files {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWatchRefused = "Nuvra does not watch that folder";

// Registers the settled file as chosen and tells the main window. The
// application is held weakly: the watcher lives inside it. A file that
// really lies in a refused folder (a link to ~/.ssh/…, a folder swapped
// since) is not delivered.
DeliverFn deliver_to(std::weak_ptr<fw::App> weak, WatchRules rules) {
  return [weak = std::move(weak), rules = std::move(rules)](const fs::path& path) {
    auto real = files::canonical_path(path);
    if (!real || is_refused_watch_folder(real->parent_path(), rules)) return;
    auto app = weak.lock();
    if (!app) return;
    register_chosen_paths(app->state(), {path.native()});
    app->emit_to("main", "watched-file", files::display_path(path));
  };
}

}  // namespace

void set_watch_folder(fw::CommandCall& call) {
  auto ws = call.app().state().get<WatchState>();
  if (!ws) return call.reject_text("watcher lock poisoned");
  auto current = ws->current.lock();
  if (!current) return call.reject_text("watcher lock poisoned");
  // The old watch ends first, so a failing call leaves nothing watched.
  (*current)->reset();

  auto path = call.opt_text("path");
  if (!path || rt::is_blank(*path)) return call.resolve(nullptr);
  std::error_code ec;
  if (path->find('\0') != std::string::npos || !fs::is_directory(*path, ec)) {
    return call.reject_text("not a folder: " + rt::text_prefix(rt::utf8_lossy(*path)));
  }
  // Every new file there would become readable to the page.
  auto rules = watch_rules_from_env();
  if (is_refused_watch_folder(*path, rules)) return call.reject_text(kWatchRefused);
  auto watcher = watch_folder(*path, deliver_to(call.app_handle(), std::move(rules)));
  if (!watcher) return call.reject_text(watcher.error());
  **current = std::move(*watcher);
  call.resolve(nullptr);
}

}  // namespace nuvra::local_files
