/*
 * Plays a desktop without a display: windows, tray items and shortcuts are kept as plain state,
 * and what a desktop would show goes out as JSON reports. run is the main loop; post and exit hand
 * it work and its end under mu_, and it runs that work with the lock released. Page tokens have a
 * lock of their own, pages_mu_, and dialogs wait in the DialogQueue until an answer comes. The
 * window map is used without a lock, so window calls belong on one thread, the loop's once it
 * runs.
 */
#include "platform/headless/headless_platform.h"

#include <signal.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "platform/deep_links.h"
#include "platform/desktop_services.h"
#include "platform/headless/dialog_queue.h"
#include "platform/host.h"
#include "platform/xdg.h"
#include "runtime/text.h"

namespace nuvra::platform::headless {

namespace {

// The switch has no default, which lets a compiler warn when WindowOp gains a value; the return
// after it serves a number outside the enum. The next two functions work alike.
const char* op_name(WindowOp op) {
  switch (op) {
    case WindowOp::Show: return "show";
    case WindowOp::Hide: return "hide";
    case WindowOp::Focus: return "focus";
    case WindowOp::Minimize: return "minimize";
    case WindowOp::Unminimize: return "unminimize";
    case WindowOp::Maximize: return "maximize";
    case WindowOp::Unmaximize: return "unmaximize";
    case WindowOp::ToggleMaximize: return "toggle_maximize";
    case WindowOp::Close: return "close";
    case WindowOp::Destroy: return "destroy";
    case WindowOp::StartDragging: return "start_dragging";
    case WindowOp::Center: return "center";
  }
  return "unknown";
}

const char* progress_status_name(ProgressBar::State s) {
  switch (s) {
    case ProgressBar::State::Hidden: return "none";
    case ProgressBar::State::Normal: return "normal";
    case ProgressBar::State::Indeterminate: return "indeterminate";
    case ProgressBar::State::Paused: return "paused";
    case ProgressBar::State::Error: return "error";
  }
  return "none";
}

const char* dialog_kind(DialogRequest::Kind k) {
  switch (k) {
    case DialogRequest::Kind::OpenFile: return "open";
    case DialogRequest::Kind::OpenFiles: return "open-multiple";
    case DialogRequest::Kind::Folder: return "folder";
    case DialogRequest::Kind::Save: return "save";
  }
  return "open";
}

}  // namespace

HeadlessPlatform::HeadlessPlatform(Sink report)
    : report_(std::move(report)), dialogs_(std::make_unique<DialogQueue>()) {}

HeadlessPlatform::~HeadlessPlatform() = default;

// Blocks until exit is called, running the queued functions one at a time on the calling thread,
// and returns the exit code. Only the host's address is kept, so the host must outlive its use by
// queued work.
int HeadlessPlatform::run(Host& host) {
  host_ = &host;
  std::unique_lock lk(mu_);
  // Start-up runs before anything queued earlier, as on a real desktop, and
  // the command line's links follow it, as the desktop program sends them.
  queue_.push_front([this] {
    host_->on_ready();
    if (auto links = initial_deep_links(); !links.empty()) host_->on_deep_link(Json(links).dump());
    // Reported last, so a script that waits for it knows that on_ready has returned and the links
    // have been handed over.
    report({{"ready", true}});
  });
  for (;;) {
    cv_.wait(lk, [&] { return exiting_ || !queue_.empty(); });
    // Exit is looked at before the queue, so functions still queued are dropped.
    if (exiting_) break;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    // Released while fn runs: it may call post or exit, which take mu_ themselves and would
    // otherwise deadlock.
    lk.unlock();
    fn();
    lk.lock();
  }
  return exit_code_;
}

// The first request for a label makes its token, so a page need not be announced first, and the
// label is not checked against the windows.
rt::CancelToken HeadlessPlatform::page_of(const std::string& label) {
  std::lock_guard lk(pages_mu_);
  return pages_[label];
}

void HeadlessPlatform::reload_page(const std::string& label) {
  rt::CancelToken gone;
  {
    std::lock_guard lk(pages_mu_);
    // The fresh token is in place before the old one fires, so page_of gives the new page's token
    // from here on. Cancelling waits until the lock is released, which keeps whatever it sets off
    // from running with pages_mu_ held.
    gone = std::exchange(pages_[label], rt::CancelToken());
  }
  gone.cancel();
}

void HeadlessPlatform::post(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  queue_.push_back(std::move(fn));
  cv_.notify_one();
}

void HeadlessPlatform::exit(int code) {
  std::lock_guard lk(mu_);
  // The first code stands: exit(3) followed by exit(0) ends with 3.
  if (!exiting_) exit_code_ = code;
  exiting_ = true;
  cv_.notify_all();
}

void HeadlessPlatform::restart() {
  report({{"platform", "restart"}});
  exit(0);
}

Expected<void, std::string> HeadlessPlatform::create_window(const WindowConfig& cfg) {
  // Labels are the keys of windows_, so a second window under the same label would overwrite the
  // state of the first.
  if (windows_.count(cfg.label))
    return make_unexpected("a window labelled " + rt::text_prefix(cfg.label) + " already exists");
  WindowGeometry g;
  g.width = int(cfg.width);
  g.height = int(cfg.height);
  g.visible = cfg.visible;
  g.decorated = cfg.decorations;
  g.resizable = cfg.resizable;
  g.always_on_top = cfg.always_on_top;
  g.title = cfg.title;
  windows_[cfg.label] = g;
  report({{"platform", "window"},
          {"label", cfg.label},
          {"op", "create"},
          {"visible", cfg.visible},
          {"width", cfg.width},
          {"height", cfg.height},
          {"decorations", cfg.decorations},
          {"url", cfg.url}});
  return {};
}

bool HeadlessPlatform::has_window(const std::string& label) const { return windows_.count(label) != 0; }

std::vector<std::string> HeadlessPlatform::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [l, _] : windows_) out.push_back(l);
  return out;
}

Expected<void, std::string> HeadlessPlatform::window_op(const std::string& label, WindowOp op) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return make_unexpected(std::string("window not found"));
  auto& g = it->second;
  switch (op) {
    case WindowOp::Show: g.visible = true; break;
    case WindowOp::Hide:
      g.visible = false;
      // A hidden window can't keep the focus, and Show doesn't give it back.
      g.focused = false;
      break;
    case WindowOp::Focus: g.focused = true; break;
    // Minimized and maximized are separate flags, so a maximized window is still maximized once
    // unminimized.
    case WindowOp::Minimize: g.minimized = true; break;
    case WindowOp::Unminimize: g.minimized = false; break;
    case WindowOp::Maximize: g.maximized = true; break;
    case WindowOp::Unmaximize: g.maximized = false; break;
    case WindowOp::ToggleMaximize: g.maximized = !g.maximized; break;
    case WindowOp::StartDragging:
    case WindowOp::Center: break;
    // The host answers true to keep the window. If it doesn't, or no host is set, the case falls
    // into Destroy, so the report then says "destroy" and not "close".
    case WindowOp::Close:
      // A close request: the program may take it over; otherwise the window goes.
      if (host_ && host_->on_window_event(label, WindowEvent{WindowEvent::Kind::CloseRequested, {}})) {
        report({{"platform", "window"}, {"label", label}, {"op", "close-prevented"}});
        return {};
      }
      [[fallthrough]];
    case WindowOp::Destroy:
      windows_.erase(it);
      report({{"platform", "window"}, {"label", label}, {"op", "destroy"}});
      return {};
  }
  report({{"platform", "window"}, {"label", label}, {"op", op_name(op)}});
  return {};
}

Expected<WindowGeometry, std::string> HeadlessPlatform::window_state(const std::string& label) const {
  auto it = windows_.find(label);
  if (it == windows_.end()) return make_unexpected(std::string("window not found"));
  WindowGeometry g = it->second;
  // Maximize flips a flag without touching the rectangle, so the current one also serves as the
  // rectangle to restore.
  g.normal_x = g.x;
  g.normal_y = g.y;
  g.normal_width = g.width;
  g.normal_height = g.height;
  return g;
}

Expected<void, std::string> HeadlessPlatform::set_window_title(const std::string& label, const std::string& title) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return make_unexpected(std::string("window not found"));
  it->second.title = title;
  report({{"platform", "window"}, {"label", label}, {"op", "set_title"}, {"title", title}});
  return {};
}

Expected<void, std::string> HeadlessPlatform::set_always_on_top(const std::string& label, bool on) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return make_unexpected(std::string("window not found"));
  it->second.always_on_top = on;
  report({{"platform", "window"}, {"label", label}, {"op", "set_always_on_top"}, {"value", on}});
  return {};
}

Expected<void, std::string> HeadlessPlatform::set_progress_bar(const std::string& label, const ProgressBar& bar) {
  if (!windows_.count(label)) return make_unexpected(std::string("window not found"));
  report({{"platform", "window"},
          {"label", label},
          {"op", "set_progress_bar"},
          {"status", progress_status_name(bar.status)},
          {"progress", bar.progress}});
  return {};
}

Expected<void, std::string> HeadlessPlatform::set_window_geometry(const std::string& label, const WindowGeometry& g) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return make_unexpected(std::string("window not found"));
  auto& w = it->second;
  // A geometry without a position or a size leaves that part as it is.
  if (g.position_known) {
    w.x = g.x;
    w.y = g.y;
  }
  // Both must be positive: 800 x 0 changes neither, and the size kept before stands.
  if (g.width > 0 && g.height > 0) {
    w.width = g.width;
    w.height = g.height;
  }
  // Unlike position and size, these two are taken over on each call, so a caller that only moves a
  // window must pass its current flags to keep them.
  w.maximized = g.maximized;
  w.fullscreen = g.fullscreen;
  report({{"platform", "window"},
          {"label", label},
          {"op", "set_geometry"},
          {"x", w.x},
          {"y", w.y},
          {"width", w.width},
          {"height", w.height},
          {"maximized", g.maximized},
          {"fullscreen", g.fullscreen}});
  return {};
}

Expected<Appearance, std::string> HeadlessPlatform::window_appearance(const std::string& label) const {
  if (!windows_.count(label)) return make_unexpected(std::string("window not found"));
  // An unset appearance plays a desktop that can't tell its own, an error distinct from that of an
  // unknown window.
  if (!appearance_) return make_unexpected(std::string("the appearance cannot be read"));
  return *appearance_;
}

Expected<void, std::string> HeadlessPlatform::set_window_background(const std::string& label, Rgba c) {
  if (!windows_.count(label)) return make_unexpected(std::string("window not found"));
  report({{"platform", "background"}, {"label", label}, {"of", "window"}, {"rgba", {c.r, c.g, c.b, c.a}}});
  return {};
}

Expected<void, std::string> HeadlessPlatform::set_webview_background(const std::string& label, Rgba c) {
  if (!windows_.count(label)) return make_unexpected(std::string("window not found"));
  report({{"platform", "background"}, {"label", label}, {"of", "webview"}, {"rgba", {c.r, c.g, c.b, c.a}}});
  return {};
}

void HeadlessPlatform::emit(const std::string& target, const std::string& event, const Json& payload) {
  report({{"event", event}, {"to", target}, {"payload", payload}});
}

void HeadlessPlatform::notify(const std::string& title, const std::string& body) {
  report({{"platform", "notification"}, {"title", title}, {"body", body}});
}

void HeadlessPlatform::show_dialog(const DialogRequest& req, std::function<void(DialogAnswer)> done) {
  // Tag 0 means no call, and a tag that isn't noted gives nothing either; such a dialog can take
  // only answers that name no call.
  std::optional<Json> call = req.call ? dialogs_->call_id(req.call) : std::nullopt;
  Json j = {{"platform", "dialog"}};
  if (call) j["call"] = *call;
  j["kind"] = dialog_kind(req.kind);
  if (req.kind == DialogRequest::Kind::Save) j["name"] = req.proposed_name;
  if (!req.filters.empty()) {
    Json f = Json::array();
    for (const auto& flt : req.filters) f.push_back({{"name", flt.name}, {"extensions", flt.extensions}});
    j["filters"] = f;
  }
  // Reported before it is queued, so the script sees the dialog before any answer takes effect. An
  // answer already stored is used at once, so done may run before this function returns.
  report(j);
  dialogs_->add_dialog(req.kind, std::move(call), std::move(done));
  dialogs_->answer_waiting();
}

void HeadlessPlatform::note_call(std::uint64_t tag, Json id) { dialogs_->note_call(tag, std::move(id)); }
void HeadlessPlatform::forget_call(std::uint64_t tag) { dialogs_->forget_call(tag); }

void HeadlessPlatform::set_dismiss_unanswered_dialogs(bool on) {
  dialogs_->set_dismiss_unanswered(on);
  // Delivery is posted so that the callbacks of dialogs already waiting run on the main loop,
  // whichever thread called.
  post([this] { dialogs_->answer_waiting(); });
}

void HeadlessPlatform::queue_dialog_answer(DialogAnswer answer, std::optional<Json> call) {
  // The answer is stored right away and only its delivery is posted, so a dialog shown in between
  // can already take it.
  dialogs_->add_answer(std::move(answer), std::move(call));
  post([this] { dialogs_->answer_waiting(); });
}

Expected<void, std::string> HeadlessPlatform::open_uri(const std::string& uri) {
  report({{"platform", "open"}, {"uri", uri}});
  return {};
}

Expected<void, std::string> HeadlessPlatform::reveal_path(const std::string& path) {
  report({{"platform", "reveal"}, {"path", path}});
  return {};
}

Expected<void, std::string> HeadlessPlatform::create_tray(const TraySpec& spec) {
  Json menu = Json::array();
  tray_items_.clear();
  for (const auto& item : spec.menu) {
    menu.push_back(item.id.empty() ? Json({{"separator", true}}) : Json({{"id", item.id}, {"text", item.text}}));
    // Separators have no id and are left out: a menu of open, separator and quit leaves two items
    // that a scripted tray line can choose.
    if (!item.id.empty()) tray_items_.push_back(item.id);
  }
  report({{"platform", "tray"},
          {"id", spec.id},
          {"tooltip", spec.tooltip},
          {"menu", menu},
          {"menuOnLeftClick", spec.menu_on_left_click},
          {"iconBytes", spec.icon_rgba.size()}});
  return {};
}

Expected<void, std::string> HeadlessPlatform::register_shortcut(const std::string& accelerator) {
  // The taken shortcuts play other programs' claims; a refused one is neither stored nor reported.
  if (taken_shortcuts_.count(accelerator))
    return make_unexpected(std::string("the shortcut is held by another program"));
  shortcuts_.insert(accelerator);
  report({{"platform", "shortcut"}, {"accelerator", accelerator}});
  return {};
}

void HeadlessPlatform::unregister_shortcut(const std::string& accelerator) { shortcuts_.erase(accelerator); }

std::vector<std::string> HeadlessPlatform::initial_deep_links() const { return deep_links_in(args_); }

std::vector<std::string> HeadlessPlatform::deep_links_in(const std::vector<std::string>& args) const {
  return platform::deep_links_in(args, deep_link_schemes_);
}

Expected<std::filesystem::path, std::string> HeadlessPlatform::home_dir() const { return xdg::home(); }
Expected<std::filesystem::path, std::string> HeadlessPlatform::data_base_dir() const { return xdg::data(); }
Expected<std::filesystem::path, std::string> HeadlessPlatform::config_base_dir() const { return xdg::config(); }
Expected<std::filesystem::path, std::string> HeadlessPlatform::cache_base_dir() const { return xdg::cache(); }

std::filesystem::path HeadlessPlatform::resources_dir() const {
  // An empty variable counts as unset.
  if (const char* r = std::getenv("NUVRA_RESOURCES_DIR"); r && *r) return r;
  char buf[4096];
  // readlink writes no terminating zero, so one byte is left free for it. A failure or an empty
  // result gives an empty path.
  auto n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  return std::filesystem::path(buf).parent_path() / "resources";
}

// Call this before other threads start: threads created later inherit the mask, while one that has
// these signals unblocked could receive them with their default effect, ending the process before
// sigwait sees them.
void end_on_signals(HeadlessPlatform& platform) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([&platform, set] {
    // The first signal starts the end; later ones find it under way.
    for (bool ending = false;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0 || ending) continue;
      ending = true;
      // Posted rather than called here, so functions already queued run before the loop ends.
      platform.post([&platform] { platform.exit(0); });
    }
  }).detach();
}

}  // namespace nuvra::platform::headless
