/*
 * Turns what the desktop reports to the running shell into events for the page: close requests,
 * drops, tray and shortcut use, deep links and files named at a launch. The handlers keep no state
 * of their own and act through the app they are given. Paths the user drops or names at a launch
 * go to local_files as chosen paths; the tray and shortcut handlers show the main window before
 * they send their event.
 */
#include "shell/desktop_events.h"

#include <filesystem>
#include <system_error>

#include "base/url/url.h"
#include "local_files/registry.h"
#include "platform/desktop_services.h"
#include "platform/window.h"
#include "runtime/json_reader.h"
#include "shell/window_routines.h"

namespace nuvra::shell {

using platform::WindowEvent;

std::vector<std::string> filter_file_arguments(const std::vector<std::string>& args, const std::string& cwd) {
  namespace fs = std::filesystem;
  std::vector<std::string> kept;
  std::error_code ec;
  fs::path base = cwd.empty() ? fs::current_path(ec) : fs::path(cwd);
  // Starts at 1 to skip the program's name. With cwd /tmp, the argument ./a.png is kept as
  // /tmp/a.png if that is a regular file.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto& a = args[i];
    // A NUL would name another file at the system call than the one announced.
    if (a.empty() || a.front() == '-' || a.find('\0') != std::string::npos) continue;
    // A relative name means the file where that launch ran, and it is
    // announced as an absolute path, so the page can read it.
    fs::path p = fs::path(a).is_absolute() ? fs::path(a) : base / a;
    // With the error code, a path that is missing or cannot be examined is dropped instead of
    // throwing; links such as nuvra: fall out here too.
    if (!fs::is_regular_file(p, ec)) continue;
    // "." parts go; ".." stays, since a link before it decides where it leads.
    fs::path clean;
    for (const auto& part : p) {
      if (part != ".") clean /= part;
    }
    kept.push_back(clean.string());
  }
  return kept;
}

bool handle_window_event(fw::App& app, const std::string& label, const WindowEvent& ev) {
  if (label == kMainWindow && ev.kind == WindowEvent::Kind::CloseRequested) {
    app.emit("close-requested", nullptr);
    return true;  // the close is cancelled; the page decides
  }
  if (ev.kind == WindowEvent::Kind::Drop) local_files::register_chosen_paths(app.state(), ev.paths);
  return false;
}

void handle_webview_event(fw::App& app, const std::string& /*label*/, const WindowEvent& ev) {
  if (ev.kind == WindowEvent::Kind::Drop) local_files::register_chosen_paths(app.state(), ev.paths);
}

void handle_tray_menu(fw::App& app, const std::string& id) {
  if (id == "generate") {
    show_main_window(app);
    app.emit_to(kMainWindow, "tray-quick-generate", nullptr);
  } else if (id == "open") {
    show_main_window(app);
  } else if (id == "quit") {
    app.exit(0);
  }
}

void handle_tray_click(fw::App& app, const platform::TrayIconEvent& ev) {
  using K = platform::TrayIconEvent;
  // Acts on the release alone, so one click with its press and release shows the window once.
  if (ev.kind == K::Kind::Click && ev.button == K::Button::Left && !ev.button_down) show_main_window(app);
}

void handle_global_shortcut(fw::App& app, const std::string&, platform::ShortcutState state) {
  if (state != platform::ShortcutState::Pressed) return;
  show_main_window(app);
  app.emit_to(kMainWindow, "global-quick", nullptr);
}

// The payload is a string that itself holds a JSON array. One entry that is no string or no valid
// URL drops the whole list before anything is sent.
void forward_deep_link(fw::App& app, const fw::Json& payload) {
  if (!payload.is_string()) return;
  auto read = rt::read_json(payload.get_ref<const std::string&>());
  if (!read || !read->is_array()) return;
  const fw::Json& urls = *read;
  std::vector<std::string> parsed;
  for (const auto& u : urls) {
    if (!u.is_string()) return;
    auto p = url::parse(u.get<std::string>());
    if (!p) return;
    parsed.push_back(p->href());
  }
  // Only the first link is sent, in its parsed form. An empty array sends none but still brings
  // the window forward.
  if (!parsed.empty()) app.emit_to(kMainWindow, "deep-link", parsed.front());
  app.on_main([&] {
    auto& pf = app.platform();
    if (!pf.has_window(kMainWindow)) return;
    (void)pf.window_op(kMainWindow, platform::WindowOp::Unminimize);
    (void)pf.window_op(kMainWindow, platform::WindowOp::Focus);
  });
}

void open_files_handler(fw::App& app, std::vector<std::string> args, std::string cwd) {
  auto kept = filter_file_arguments(args, cwd);
  // Registered before the page hears of them, so that it can read the files as soon as the event
  // arrives.
  local_files::register_chosen_paths(app.state(), kept);
  if (!kept.empty()) emit_open_files(app, kept);
  // Runs without files too, so a plain second launch still brings up the window.
  show_main_window(app);
}

}  // namespace nuvra::shell
