// Synthetic keyboard input on a test X server (XTest), as a user would type.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace nuvra::test {

// Presses the keys in order (X key names, "Control_L", "p"), then releases
// them in reverse order. False when the display or a key is unknown.
bool press_chord(const std::string& display, const std::vector<std::string>& keys);

// Presses the first mouse button at (x, y) on the screen, moves to (to_x,
// to_y) in steps and releases it there.
// With `arrived`, the button is held at (to_x, to_y), nudging the pointer by a
// pixel and back, until `arrived` says so (or `limit` passes): a window manager
// moving a window follows only motion that comes after its move began, and
// the program begins it once the page's press has made its way through the
// bridge, which a busy machine may take longer for than the drag itself.
bool drag_pointer(const std::string& display, int x, int y, int to_x, int to_y,
                  const std::function<bool()>& arrived = {},
                  std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace nuvra::test
