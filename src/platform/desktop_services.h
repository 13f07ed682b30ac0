// The desktop services that speak in values of their own: the tray (its
// icon, menu and events) and the global shortcut's state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nuvra::platform {

struct TrayMenuItem {
  std::string id;  // empty: separator
  std::string text;
};
struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<std::uint8_t> icon_rgba;  // 32 x 32
  int icon_width = 32, icon_height = 32;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
};
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  bool button_down = false;
};
enum class ShortcutState { Pressed, Released };

}  // namespace nuvra::platform
