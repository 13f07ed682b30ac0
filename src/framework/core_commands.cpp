/*
 * Answers the page's calls to the built-in command groups. handle_core_command picks a handler by
 * group; the handler replies through the call's responder and returns whether it knew the command.
 * Anything a handler doesn't know, and each command of a core group without a handler, ends in one
 * common "not supported" reply. Window work goes to the platform object, and `answer` turns its
 * results into replies.
 */
#include "framework/core_commands.h"

#include <array>
#include <cctype>
#include <map>

#include "framework/app.h"
#include "platform/window.h"
#include "runtime/json_member.h"
#include "runtime/json_reader.h"
#include "runtime/text.h"

namespace nuvra::fw {

namespace {

// Gives a reference to the call's JSON object, or to a shared empty one when the body isn't an
// object, so handlers can look up keys without a null check. The reference may point into `inv`
// and must not outlive its body.
const Json& args_of(const Invoke& inv) {
  static const Json kEmpty = Json::object();
  const Json* j = inv.json_body();
  return j && j->is_object() ? *j : kEmpty;
}

// A missing key reads as null, so an event emitted without a payload is delivered with a null one.
Json value_arg(const Json& a, const char* key) {
  auto it = a.find(key);
  return it != a.end() ? *it : Json();
}

// Without a "label" argument the command applies to the window that made the call.
std::string target_label(const Invoke& inv) { return rt::member_text(args_of(inv), "label", inv.window_label); }

// `value` of set_progress_bar: {"status": "none" | "normal" | "indeterminate" |
// "paused" | "error", "progress": 0 to 100}; without a status, a progress
// given is a normal one and none given clears the bar.
Expected<platform::ProgressBar, std::string> progress_bar_arg(const Json& a) {
  using State = platform::ProgressBar::State;
  static const std::map<std::string, State> kStatuses = {{"none", State::Hidden},
                                                         {"normal", State::Normal},
                                                         {"indeterminate", State::Indeterminate},
                                                         {"paused", State::Paused},
                                                         {"error", State::Error}};
  auto v = a.find("value");
  if (v == a.end() || !v->is_object()) return make_unexpected(std::string("expected an object"));
  platform::ProgressBar bar;
  auto progress = v->find("progress");
  if (progress != v->end()) {
    // The type is tested first because get<double> throws on a non-number. The range test is
    // negated as a whole, so NaN, which fails every comparison, is refused too.
    if (!progress->is_number() || !(progress->get<double>() >= 0 && progress->get<double>() <= 100)) {
      return make_unexpected(std::string("progress must be a number from 0 to 100"));
    }
    bar.progress = progress->get<double>();
    // Set before the status is read, so that an explicit status wins. {"progress": 40} gives a
    // normal bar at 40, and adding "status": "paused" gives a paused one at 40.
    bar.status = State::Normal;
  }
  if (auto status = v->find("status"); status != v->end()) {
    // A status that isn't a string takes the same path as an unknown word, so 5 is refused as an
    // unknown status and get<std::string> never throws.
    auto it = status->is_string() ? kStatuses.find(status->get<std::string>()) : kStatuses.end();
    if (it == kStatuses.end()) {
      // Dumped with the replacing error handler, because the default one throws on invalid UTF-8
      // and the status is the page's own text.
      return make_unexpected("unknown status " +
                             rt::text_prefix(status->dump(-1, ' ', false, Json::error_handler_t::replace)));
    }
    bar.status = it->second;
  }
  return bar;
}

// Success is answered with null, and a failure passes the platform's text on to the page
// unchanged.
void answer(Invoke& inv, const Expected<void, std::string>& r) {
  if (r) {
    inv.responder.resolve(nullptr);
  } else {
    inv.responder.reject_text(r.error());
  }
}

// Returns false without answering when the command is unknown, which leaves the reply to
// handle_core_command. The two listener commands are only acknowledged, and nothing is recorded
// for them.
bool app_command(App& app, const std::string& cmd, Invoke& inv) {
  const auto& c = app.config();
  if (cmd == "name") inv.responder.resolve(c.product_name);
  else if (cmd == "version") inv.responder.resolve(c.version);
  else if (cmd == "identifier") inv.responder.resolve(c.identifier);
  else if (cmd == "framework_version") inv.responder.resolve(c.version);
  else if (cmd == "bundle_type") inv.responder.resolve(nullptr);
  else if (cmd == "supports_multiple_windows") inv.responder.resolve(true);
  else if (cmd == "register_listener" || cmd == "remove_listener") inv.responder.resolve(nullptr);
  else return false;
  return true;
}

bool event_command(App& app, const std::string& cmd, Invoke& inv) {
  const Json& a = args_of(inv);
  // Read for every event command, but only the two emitting ones insist that it isn't empty.
  auto event = rt::member_text(a, "event");
  if (cmd == "listen") {
    // Listeners live in the page's bridge; the id only pairs listen and unlisten.
    static std::atomic<std::uint64_t> next{1};
    // Ids start at 1 and are shared by all windows. The atomic increment keeps them distinct even
    // when calls overlap.
    inv.responder.resolve(next++);
  } else if (cmd == "unlisten") {
    inv.responder.resolve(nullptr);
  } else if (cmd == "emit") {
    // The comma expression sends the refusal and then returns true: the command was recognised and
    // has its answer.
    if (event.empty()) return inv.responder.reject_text("invalid args `event` for command `emit`"), true;
    // To the windows only: the program's own listeners hear the desktop
    // (second launch, tray, shortcut), and the page must not pose as it.
    app.emit_to("*", event, value_arg(a, "payload"));
    inv.responder.resolve(nullptr);
  } else if (cmd == "emit_to") {
    if (event.empty()) return inv.responder.reject_text("invalid args `event` for command `emit_to`"), true;
    std::string label;
    // The target may be a plain label or an object with a "label" member. Any other shape leaves
    // the label empty, and the event then goes to all windows.
    if (auto it = a.find("target"); it != a.end()) {
      if (it->is_string()) label = it->get<std::string>();
      else if (it->is_object()) label = rt::member_text(*it, "label");
    }
    if (label.empty()) app.emit_to("*", event, value_arg(a, "payload"));
    else app.emit_to(label, event, value_arg(a, "payload"));
    inv.responder.resolve(nullptr);
  } else {
    return false;
  }
  return true;
}

bool window_command(App& app, const std::string& cmd, Invoke& inv) {
  using platform::WindowOp;
  // Actions that need nothing but a window label. Both toggle names lead to the same operation.
  static const std::map<std::string, WindowOp> kOps = {
      {"show", WindowOp::Show},
      {"hide", WindowOp::Hide},
      {"minimize", WindowOp::Minimize},
      {"unminimize", WindowOp::Unminimize},
      {"maximize", WindowOp::Maximize},
      {"unmaximize", WindowOp::Unmaximize},
      {"toggle_maximize", WindowOp::ToggleMaximize},
      {"internal_toggle_maximize", WindowOp::ToggleMaximize},
      {"close", WindowOp::Close},
      {"start_dragging", WindowOp::StartDragging},
  };
  // The order below matters. Actions and setters go straight to the platform, which reports its
  // own failures, and only the queries after them need the window's state.
  auto label = target_label(inv);
  auto& pf = app.platform();
  if (auto it = kOps.find(cmd); it != kOps.end()) {
    answer(inv, pf.window_op(label, it->second));
    return true;
  }
  const Json& a = args_of(inv);
  if (cmd == "set_title") {
    // "value" is used when given, and "title" is the fallback.
    answer(inv, pf.set_window_title(label, rt::member_text(a, "value", rt::member_text(a, "title"))));
    return true;
  }
  if (cmd == "set_always_on_top") {
    answer(inv, pf.set_always_on_top(label, rt::member_flag(a, "value", false)));
    return true;
  }
  if (cmd == "get_all_windows") {
    inv.responder.resolve(pf.window_labels());
    return true;
  }
  if (cmd == "set_progress_bar") {
    auto bar = progress_bar_arg(a);
    if (!bar) inv.responder.reject_text("invalid args `value` for command `set_progress_bar`: " + bar.error());
    else answer(inv, pf.set_progress_bar(label, *bar));
    return true;
  }
  // From here on there are only queries, all answered from this one snapshot. Because the window
  // is looked up first, even an unknown command gets "window not found" when the label matches no
  // window.
  auto st = pf.window_state(label);
  if (!st) {
    // Queries on a window that does not exist.
    inv.responder.reject_text("window not found");
    return true;
  }
  const auto& g = *st;
  Json pos = {{"x", g.x}, {"y", g.y}};
  Json size = {{"width", g.width}, {"height", g.height}};
  if (cmd == "is_visible") inv.responder.resolve(g.visible);
  else if (cmd == "is_maximized") inv.responder.resolve(g.maximized);
  else if (cmd == "is_minimized") inv.responder.resolve(g.minimized);
  else if (cmd == "is_fullscreen") inv.responder.resolve(g.fullscreen);
  else if (cmd == "is_focused") inv.responder.resolve(g.focused);
  else if (cmd == "is_decorated") inv.responder.resolve(g.decorated);
  else if (cmd == "is_resizable") inv.responder.resolve(g.resizable);
  else if (cmd == "is_always_on_top") inv.responder.resolve(g.always_on_top);
  else if (cmd == "is_maximizable" || cmd == "is_minimizable" || cmd == "is_closable" || cmd == "is_enabled")
    inv.responder.resolve(true);
  else if (cmd == "title") inv.responder.resolve(g.title);
  else if (cmd == "scale_factor") inv.responder.resolve(g.scale);
  else if (cmd == "inner_position" || cmd == "outer_position") inv.responder.resolve(pos);
  else if (cmd == "inner_size" || cmd == "outer_size") inv.responder.resolve(size);
  else if (cmd == "theme") {
    // The appearance isn't part of the window state and is asked for separately. When it isn't
    // known, the answer is null.
    auto ap = pf.window_appearance(label);
    inv.responder.resolve(ap ? Json(*ap == platform::Appearance::Dark ? "dark" : "light") : Json(nullptr));
  } else return false;
  return true;
}

// A UUID in its textual form (8-4-4-4-12 hexadecimal digits).
bool is_uuid(std::string_view s) {
  // 32 digits and 4 dashes make 36 characters. The dashes follow the groups: the first is at 8,
  // the next at 8 + 1 + 4 = 13, then 18 and 23.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// A path inside the bundle: no scheme, no host, no way out of it.
bool is_bundle_path(std::string_view url) {
  if (url.empty() || url.size() > 8192) return false;
  // A leading "//" names a host in a relative URL, and browsers read a backslash as a slash in web
  // addresses, so both could lead away from the bundle.
  if (url.find("//") == 0 || url.find('\\') != std::string_view::npos) return false;
  auto path_end = url.find_first_of("?#");
  auto path = url.substr(0, path_end);
  if (path.find(':') != std::string_view::npos) return false;
  // Covers the whole URL, query included. URL parsers drop tabs and newlines, so the address
  // loaded could otherwise differ from the text checked above.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The page's viewer windows: a label of the viewer prefix and a UUID, a URL
// of the bundle, and the size, title and stacking of the configuration.
void create_webview_window(App& app, Invoke& inv) {
  const Json& a = args_of(inv);
  // The options may be nested under "options" or given directly as the arguments.
  const Json& o = a.contains("options") && a["options"].is_object() ? a["options"] : a;
  const auto& viewer = app.config().viewer_window;
  std::string label = o.value("label", std::string());
  std::string url = o.value("url", std::string("index.html"));
  // The prefix is tested first. Only when it matches is the label known to be long enough for the
  // substr that follows.
  if (label.rfind(viewer.label_prefix, 0) != 0 ||
      !is_uuid(std::string_view(label).substr(viewer.label_prefix.size()))) {
    inv.responder.reject_text("a new window's label must be \"" + viewer.label_prefix + "\" followed by a UUID");
    return;
  }
  if (!is_bundle_path(url)) {
    inv.responder.reject_text("a new window may show the program's own interface only");
    return;
  }
  // Only the label and the URL come from the page. Everything else is taken from the configuration
  // or fixed here.
  platform::WindowConfig cfg;
  cfg.label = label;
  cfg.url = url;
  cfg.title = viewer.title;
  cfg.width = viewer.width;
  cfg.height = viewer.height;
  cfg.min_width = viewer.min_width;
  cfg.min_height = viewer.min_height;
  cfg.center = true;
  cfg.visible = true;
  cfg.decorations = true;
  cfg.always_on_top = viewer.always_on_top;
  cfg.background = app.config().main_window.background;
  answer(inv, app.platform().create_window(cfg));
}

bool webview_command(App& app, const std::string& cmd, Invoke& inv) {
  auto& pf = app.platform();
  if (cmd == "create_webview_window") {
    create_webview_window(app, inv);
    return true;
  }
  if (cmd == "get_all_webviews") {
    Json out = Json::array();
    // Each window holds one webview of the same name, so one label serves for both members.
    for (const auto& l : pf.window_labels()) out.push_back({{"label", l}, {"windowLabel", l}});
    inv.responder.resolve(out);
    return true;
  }
  if (cmd == "webview_position" || cmd == "webview_size") {
    auto st = pf.window_state(target_label(inv));
    // Position and size both need an existing window, so a missing one is refused before either is
    // answered.
    if (!st) return inv.responder.reject_text("webview not found"), true;
    // The webview fills its window.
    if (cmd == "webview_position") inv.responder.resolve(Json{{"x", 0}, {"y", 0}});
    else inv.responder.resolve(Json{{"width", st->width}, {"height", st->height}});
    return true;
  }
  return false;
}

}  // namespace

// Returns false only for a group outside the core list, leaving the call unanswered for the caller
// to handle. True means the call was dealt with here, including when it was refused.
bool handle_core_command(App& app, const std::string& group, const std::string& cmd, Invoke& inv) {
  static const std::array<std::string_view, 9> kCore = {"app",   "event", "window", "webview",  "path",
                                                        "image", "menu",  "tray",   "resources"};
  bool core = false;
  for (auto g : kCore) core = core || g == group;
  if (!core) return false;
  bool done = false;
  // "path", "image", "menu", "tray" and "resources" match no branch, so `done` stays false and
  // they reach the refusal below.
  if (group == "app") done = app_command(app, cmd, inv);
  else if (group == "event") done = event_command(app, cmd, inv);
  else if (group == "window") done = window_command(app, cmd, inv);
  else if (group == "webview") done = webview_command(app, cmd, inv);
  // The second condition keeps a call that already has its answer from being given another.
  if (!done && !inv.responder.answered()) {
    inv.responder.reject_text(group + "." + cmd + " is not supported on this platform");
  }
  return true;
}

}  // namespace nuvra::fw
