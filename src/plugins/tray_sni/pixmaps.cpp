/*
 * Fits a straight-alpha RGBA picture into a transparent side x side square, keeping its aspect and
 * centring it, then reorders each pixel's bytes from R, G, B, A to A, R, G, B.
 */
#include "plugins/tray_sni/pixmaps.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "plugin_abi/stb_resize_impl.h"

namespace orvelle::sni {

Pixmap fit_pixmap(const std::vector<std::uint8_t>& rgba, int width, int height, int side) {
  Pixmap out{side, std::vector<std::uint8_t>(static_cast<std::size_t>(side) * side * 4, 0)};
  // A non-positive size, or a buffer shorter than width * height pixels, gives the all-transparent
  // square.
  if (side <= 0 || width <= 0 || height <= 0 ||
      rgba.size() < static_cast<std::size_t>(width) * height * 4)
    return out;
  // For example, 32x16 into 24 gives scale 0.75, so w=24, h=12, left=0, top=6.
  const double scale = std::min(double(side) / width, double(side) / height);
  const int w = std::clamp(int(std::lround(width * scale)), 1, side);
  const int h = std::clamp(int(std::lround(height * scale)), 1, side);
  std::vector<std::uint8_t> scaled(static_cast<std::size_t>(w) * h * 4);
  // At unchanged size the pixels are copied as they are, with no resampling.
  if (w == width && h == height) {
    scaled.assign(rgba.begin(), rgba.begin() + static_cast<std::ptrdiff_t>(scaled.size()));
  } else if (!stbir_resize_uint8_srgb(rgba.data(), width, height, 0, scaled.data(), w, h, 0, 4, 3,
                                      0)) {
    return out;
  }
  const int left = (side - w) / 2, top = (side - h) / 2;
  const std::uint8_t* s = scaled.data();
  for (int y = 0; y < h; ++y) {
    std::uint8_t* d = &out.argb[(static_cast<std::size_t>(top + y) * side + left) * 4];
    for (int x = 0; x < w; ++x, s += 4, d += 4) {
      d[0] = s[3];
      d[1] = s[0];
      d[2] = s[1];
      d[3] = s[2];
    }
  }
  return out;
}

}  // namespace orvelle::sni
