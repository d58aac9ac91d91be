// What every grab of several monitors does at its end (the wlroots grab, GNOME's screen cast):
// each monitor's frame placed at its logical place in one picture of the whole layout, as an X
// server lays its monitors out in the root window, areas no monitor covers black, and the picture
// handed to the agent's sink. Header-only: plugins link nothing of each other.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "plugin_abi/capture.h"

namespace orvelle::plugin {

// One monitor's frame: 32-bit pixels, blue-green-red-x in memory (red and blue swapped with
// `swap_red_blue`), rows `stride` bytes apart, bottom row first with `y_invert`; and its place in
// the layout, in logical pixels.
struct PlacedFrame {
  int64_t x = 0, y = 0, w = 0, h = 0;
  const unsigned char* pixels = nullptr;
  int64_t frame_w = 0, frame_h = 0, stride = 0;
  bool y_invert = false;
  bool swap_red_blue = false;
};

// ORVELLE_CAPTURE_OK or _SINK_FAILED from the sink; _UNAVAILABLE for no frames or a layout too
// large to be one picture.
inline int hand_over_layout(const std::vector<PlacedFrame>& frames, OrvelleCaptureSink sink,
                            void* user) {
  if (frames.empty()) return ORVELLE_CAPTURE_UNAVAILABLE;
  int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
  for (const PlacedFrame& f : frames) {
    left = std::min(left, f.x);
    top = std::min(top, f.y);
    right = std::max(right, f.x + f.w);
    bottom = std::max(bottom, f.y + f.h);
  }
  const int64_t width = right - left, height = bottom - top;
  if (width <= 0 || height <= 0 || width > 32768 || height > 32768) {
    return ORVELLE_CAPTURE_UNAVAILABLE;
  }
  std::vector<unsigned char> picture(static_cast<size_t>(width * height * 4), 0);
  for (const PlacedFrame& f : frames) {
    // A scaled monitor's frame has more pixels than its logical place: the nearest one is
    // taken, and the agent scales the whole picture down afterwards anyway.
    for (int64_t y = 0; y < f.h; ++y) {
      int64_t sy = y * f.frame_h / f.h;
      if (f.y_invert) sy = f.frame_h - 1 - sy;
      const unsigned char* row = f.pixels + sy * f.stride;
      unsigned char* out = picture.data() + ((f.y - top + y) * width + (f.x - left)) * 4;
      for (int64_t x = 0; x < f.w; ++x) {
        const unsigned char* p = row + (x * f.frame_w / f.w) * 4;
        out[x * 4 + 0] = f.swap_red_blue ? p[2] : p[0];
        out[x * 4 + 1] = p[1];
        out[x * 4 + 2] = f.swap_red_blue ? p[0] : p[2];
        out[x * 4 + 3] = 0xff;
      }
    }
  }
  const OrvelleCapturePixels pixels{picture.data(), static_cast<int>(width),
                                    static_cast<int>(height), static_cast<ptrdiff_t>(width * 4)};
  return sink(user, &pixels) == 0 ? ORVELLE_CAPTURE_OK : ORVELLE_CAPTURE_SINK_FAILED;
}

}  // namespace orvelle::plugin
