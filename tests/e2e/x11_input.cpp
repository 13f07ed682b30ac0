/*
 * Feeds key and pointer events to an X server through XTest, over a connection that each call
 * opens and closes. A chord is resolved completely before its first press, and a drag runs press,
 * stepped motion, optional wait and release in that order. Both calls block, since they sleep
 * between events.
 */
#include "x11_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <thread>

namespace nuvra::test {

bool press_chord(const std::string& display, const std::vector<std::string>& keys) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  std::vector<KeyCode> codes;
  for (const auto& k : keys) {
    KeySym sym = XStringToKeysym(k.c_str());
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
    // All names are resolved before the first press, so an unknown key cannot leave others held
    // down.
    if (!code) {
      XCloseDisplay(d);
      return false;
    }
    codes.push_back(code);
  }
  for (auto c : codes) {
    XTestFakeKeyEvent(d, c, True, CurrentTime);
    XFlush(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
    XTestFakeKeyEvent(d, *it, False, CurrentTime);
    XFlush(d);
  }
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

bool drag_pointer(const std::string& display, int x, int y, int to_x, int to_y, const std::function<bool()>& arrived,
                  std::chrono::milliseconds limit) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(25)); };
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
  pause();
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  constexpr int kSteps = 12;
  for (int i = 1; i <= kSteps; ++i) {
    // Integer division truncates, yet the last step lands exactly: from 0 to 100, step 1 gives 8
    // and step 12 gives 100.
    XTestFakeMotionEvent(d, -1, x + (to_x - x) * i / kSteps, y + (to_y - y) * i / kSteps, CurrentTime);
    XSync(d, False);
    pause();
  }
  if (arrived) {
    auto until = std::chrono::steady_clock::now() + limit;
    // Running out of time is not reported: the button is released and true returned either way.
    while (!arrived() && std::chrono::steady_clock::now() < until) {
      XTestFakeMotionEvent(d, -1, to_x + 1, to_y, CurrentTime);
      XSync(d, False);
      pause();
      XTestFakeMotionEvent(d, -1, to_x, to_y, CurrentTime);
      XSync(d, False);
      pause();
    }
  }
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

}  // namespace nuvra::test
