// Windows as the program asks for them and the desktop reports them: the
// configuration, operations, geometry, appearance and colours, the launcher's
// progress bar, and the events of a window and its webview.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nuvra::platform {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // a path of the bundle, e.g. "index.html"
  double width = 800, height = 600;
  std::optional<double> min_width, min_height;
  bool center = false;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool always_on_top = false;
  bool drag_drop = true;
  std::optional<Rgba> background;
};

enum class WindowOp {
  Show,
  Hide,
  Focus,
  Minimize,
  Unminimize,
  Maximize,
  Unmaximize,
  ToggleMaximize,
  Close,
  Destroy,
  StartDragging,
  Center,
};

enum class Appearance { Light, Dark };

// The progress the desktop shows for the program (on its launcher entry):
// none (hidden), a fraction done, activity of unknown length, held, or
// failed.
struct ProgressBar {
  enum class State { Hidden, Normal, Indeterminate, Paused, Error };
  State status = State::Hidden;
  double progress = 0;  // percent, 0 to 100
};

struct WindowGeometry {
  int x = 0, y = 0;
  int width = 0, height = 0;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool decorated = true;
  bool resizable = true;
  bool always_on_top = false;
  double scale = 1.0;
  std::string title;
  // Where the window returns when it leaves maximized or full screen (equal
  // to x, y, width, height otherwise).
  int normal_x = 0, normal_y = 0, normal_width = 0, normal_height = 0;
  // False where the desktop does not report window positions (Wayland).
  bool position_known = true;
};

struct WindowEvent {
  enum class Kind { CloseRequested, DragEnter, DragOver, DragLeave, Drop, Moved, Resized, Focused, Destroyed };
  Kind kind = Kind::CloseRequested;
  std::vector<std::string> paths;  // Drop
};

}  // namespace nuvra::platform
