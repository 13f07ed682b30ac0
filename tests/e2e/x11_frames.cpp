/*
 * Watches an X display over its own connection and measures the colours of windows as they come on
 * screen. The constructor subscribes to the root window's events, so next_map() reports windows
 * mapped from then on, and share() reads their pixels from the server. Check ok() first: the other
 * methods use the connection without testing it.
 */
#include "x11_frames.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>

namespace nuvra::test {

struct WindowFrames::Impl {
  Display* d = nullptr;
  Pixel colour = 0;
};

WindowFrames::WindowFrames(const std::string& display, Pixel colour) : impl_(std::make_unique<Impl>()) {
  impl_->colour = colour;
  impl_->d = XOpenDisplay(display.c_str());
  if (!impl_->d) return;
  // A window gone before it is looked at is no error here.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XSelectInput(impl_->d, DefaultRootWindow(impl_->d), SubstructureNotifyMask);
  // Once the server has handled the subscription, a program started after this cannot map its
  // window unnoticed.
  XSync(impl_->d, False);
}

WindowFrames::~WindowFrames() {
  if (impl_->d) XCloseDisplay(impl_->d);
}

bool WindowFrames::ok() const { return impl_->d != nullptr; }

bool WindowFrames::compositing() const {
  // A compositing manager owns the selection named for its screen, "_NET_WM_CM_S0" on screen 0.
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(impl_->d));
  return XGetSelectionOwner(impl_->d, XInternAtom(impl_->d, name.c_str(), False)) != None;
}

double WindowFrames::share(unsigned long window, int x, int y, int width, int height,
                           const std::function<bool(Pixel)>& pred) {
  XImage* im = XGetImage(impl_->d, window, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  // An image that cannot be read counts as a share of 0, the same as no match.
  if (!im) return 0;
  long hits = 0;
  for (int j = 0; j < im->height; ++j) {
    // The mask drops bits above the 24 of colour, so pixels compare as 0xRRGGBB.
    for (int i = 0; i < im->width; ++i) hits += pred(XGetPixel(im, i, j) & 0xffffff) ? 1 : 0;
  }
  const double out = double(hits) / double(std::max(1, im->width * im->height));
  XDestroyImage(im);
  return out;
}

std::optional<WindowFrames::Mapped> WindowFrames::next_map(std::chrono::milliseconds limit) {
  Display* d = impl_->d;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Xlib may already hold events in its own queue, which poll() on the socket would not show, so
    // the queue is emptied first.
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type != MapNotify || e.xmap.override_redirect) continue;
      XWindowAttributes a{};
      if (!XGetWindowAttributes(d, e.xmap.window, &a) || a.width < 400) continue;
      Mapped m{e.xmap.window, a.width, a.height};
      const Pixel colour = impl_->colour;
      m.share_of_colour = share(m.window, 0, 0, a.width, a.height, [colour](Pixel p) { return p == colour; });
      m.share_light = share(m.window, 0, 0, a.width, a.height, [](Pixel p) {
        return (p >> 16 & 0xff) > 0xe0 && (p >> 8 & 0xff) > 0xe0 && (p & 0xff) > 0xe0;
      });
      return m;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, int(std::min<long>(left.count(), 100)));
  }
}

}  // namespace nuvra::test
