/*
 * Turns one scripted JSON line into the call a desktop would make on the program. The kind is
 * checked first; a reload then acts at once, while the other kinds are posted to the platform's
 * main loop. Members with a fixed set of values pass through choice, whose empty result becomes a
 * protocol_error worded by must_be. Posted work copies what it needs from the line but holds
 * platform and out by reference, so both must outlive the loop.
 */
#include "platform/headless/desktop_lines.h"

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/desktop_services.h"
#include "platform/host.h"
#include "platform/window.h"
#include "runtime/json_member.h"

namespace nuvra::platform::headless {

namespace {

// "button must be left, right or middle".
std::string must_be(const char* key, const std::vector<std::string>& allowed) {
  std::string text = std::string(key) + " must be ";
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) text += i + 1 == allowed.size() ? " or " : ", ";
    text += allowed[i];
  }
  // The list is empty when a tray item is named before the program gave a menu, or when the menu
  // holds separators alone; the text then reads "item must be an item of a tray menu".
  return allowed.empty() ? text + "an item of a tray menu" : text;
}

// The value of a member with a fixed set of values: `fallback` when absent
// (none: required), nothing when it holds anything else.
std::optional<std::string> choice(const Json& j, const char* key, const std::vector<std::string>& allowed,
                                  std::optional<std::string> fallback) {
  auto it = j.find(key);
  // Without a fallback an absent member gives the same empty result as a wrong one, so the caller
  // refuses both with one text.
  if (it == j.end()) return fallback;
  if (!it->is_string()) return std::nullopt;
  for (const auto& a : allowed) {
    if (*it == a) return a;
  }
  return std::nullopt;
}

// A missing member or one that is not an array gives an empty list, and elements that are not
// strings are dropped, so these members don't refuse a line: ["a", 1] gives just "a".
std::vector<std::string> strings(const Json& j, const char* key) {
  std::vector<std::string> v;
  if (auto it = j.find(key); it != j.end() && it->is_array()) {
    for (const auto& s : *it) {
      if (s.is_string()) v.push_back(s.get<std::string>());
    }
  }
  return v;
}

struct Refusal {
  std::string text;
};

// The tray icon event the line describes, or the refusal of a member.
std::variant<TrayIconEvent, Refusal> tray_icon_event(const Json& j) {
  using E = TrayIconEvent;
  static const std::vector<std::string> kButtons = {"left", "right", "middle"}, kStates = {"up", "down"},
                                        kKinds = {"click", "double-click", "enter", "move", "leave"};
  // The defaults make {"desktop":"tray-click"} alone a full event, a left click with the button
  // up. With several bad members, the first in the order button, state, kind is reported.
  auto button = choice(j, "button", kButtons, "left");
  if (!button) return Refusal{must_be("button", kButtons)};
  auto state = choice(j, "state", kStates, "up");
  if (!state) return Refusal{must_be("state", kStates)};
  auto kind = choice(j, "kind", kKinds, "click");
  if (!kind) return Refusal{must_be("kind", kKinds)};
  E ev;
  ev.button = *button == "right" ? E::Button::Right : *button == "middle" ? E::Button::Middle : E::Button::Left;
  ev.button_down = *state == "down";
  ev.kind = *kind == "double-click" ? E::Kind::DoubleClick
            : *kind == "enter"      ? E::Kind::Enter
            : *kind == "move"       ? E::Kind::Move
            : *kind == "leave"      ? E::Kind::Leave
                                    : E::Kind::Click;
  return ev;
}

}  // namespace

void handle_desktop_line(HeadlessPlatform& platform, LineWriter& out, const Json& j) {
  // The branches below end without an else, so a kind added here without a branch of its own would
  // be accepted and do nothing.
  static const std::set<std::string> kKinds = {"drop",       "second-launch", "deep-link",     "tray",
                                               "tray-click", "shortcut",      "close-request", "reload"};
  const std::string kind = rt::member_text(j, "desktop");
  if (!kKinds.count(kind)) return out.write({{"protocol_error", "unknown line"}});
  const auto refuse = [&out](std::string text) { out.write({{"protocol_error", std::move(text)}}); };

  // The page is gone the moment the line is read: calls read before it
  // belong to it, even those not yet started.
  if (kind == "reload") return platform.reload_page(rt::member_text(j, "window", "main"));

  if (kind == "tray-click") {
    // Checked before posting, so a refusal is written while the line is being handled and nothing
    // is queued.
    auto ev = tray_icon_event(j);
    if (auto* r = std::get_if<Refusal>(&ev)) return refuse(r->text);
    return platform.post([&platform, ev = std::get<TrayIconEvent>(ev)] { platform.host()->on_tray_icon(ev); });
  }
  if (kind == "shortcut") {
    static const std::vector<std::string> kStates = {"pressed", "released"};
    auto state = choice(j, "state", kStates, "pressed");
    if (!state) return refuse(must_be("state", kStates));
    const auto s = *state == "released" ? ShortcutState::Released : ShortcutState::Pressed;
    return platform.post([&platform, s, accelerator = rt::member_text(j, "accelerator", "CmdOrCtrl+Shift+P")] {
      platform.host()->on_shortcut(accelerator, s);
    });
  }
  const std::string label = rt::member_text(j, "window", "main");
  platform.post([&platform, &out, kind, j, label, paths = strings(j, "paths"), args = strings(j, "args"),
                 urls = strings(j, "urls")] {
    Host* host = platform.host();
    if (kind == "drop") {
      WindowEvent ev{WindowEvent::Kind::Drop, paths};
      host->on_window_event(label, ev);
      host->on_webview_event(label, ev);
    } else if (kind == "second-launch") {
      host->on_second_launch(args, rt::member_text(j, "cwd"));
      // As the desktop program does: the launch's links follow it.
      if (auto links = platform.deep_links_in(args); !links.empty()) host->on_deep_link(Json(links).dump());
    } else if (kind == "deep-link") {
      // A given payload is passed on as text without being parsed here; otherwise urls becomes the
      // text of an array, such as ["nuvra:a"]. Neither is filtered by scheme, unlike the arguments
      // of a second launch.
      host->on_deep_link(j.contains("payload") ? rt::member_text(j, "payload") : Json(urls).dump());
    } else if (kind == "tray") {
      // The items are the menu the program gave its tray: known here, on the main loop.
      const auto& items = platform.tray_items();
      auto item = choice(j, "item", items, std::nullopt);
      if (!item) return out.write({{"protocol_error", must_be("item", items)}});
      host->on_tray_menu(*item);
    } else if (kind == "close-request") {
      // Close, not Destroy, so the host is asked first and may keep the window.
      platform.window_op(label, WindowOp::Close);
    }
  });
}

}  // namespace nuvra::platform::headless
