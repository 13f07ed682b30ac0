// Synthetic keyboard input on a test X server (XTest), as a user would type.
#pragma once

#include <string>
#include <vector>

namespace nuvra::test {

// Presses the keys in order (X key names, "Control_L", "p"), then releases
// them in reverse order. False when the display or a key is unknown.
bool press_chord(const std::string& display, const std::vector<std::string>& keys);

// Presses the first mouse button at (x, y) on the screen, moves to (to_x,
// to_y) in steps and releases it there.
bool drag_pointer(const std::string& display, int x, int y, int to_x, int to_y);

// A click of the first mouse button at (x, y).
bool click_at(const std::string& display, int x, int y);

}  // namespace nuvra::test
