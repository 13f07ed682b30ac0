// What a test X server shows of the windows that map on it: each top-level
// window's pixels read as soon as the server reports it mapped, before the
// program could have drawn into it, and later on demand.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace nuvra::test {

class WindowFrames {
 public:
  // A colour as 0xRRGGBB.
  using Pixel = unsigned long;
  struct Mapped {
    unsigned long window = 0;
    int width = 0, height = 0;
    // Shares of the first frame's pixels in the given colour and near white.
    double share_of_colour = 0, share_light = 0;
  };

  // Watches from now on; `colour` is the one the first frames are measured in.
  WindowFrames(const std::string& display, Pixel colour);
  ~WindowFrames();
  WindowFrames(const WindowFrames&) = delete;
  WindowFrames& operator=(const WindowFrames&) = delete;

  bool ok() const;
  // Whether a compositing manager holds the screen's selection.
  bool compositing() const;
  // The next top-level window at least 400 pixels wide that maps.
  std::optional<Mapped> next_map(std::chrono::milliseconds limit);
  // The share of a region's pixels for which `pred` holds (0 when the window
  // is gone).
  double share(unsigned long window, int x, int y, int width, int height, const std::function<bool(Pixel)>& pred);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nuvra::test
