#include "plugins/tray_xorg/scale.h"

#include <algorithm>
#include <cmath>

#include "plugin_abi/stb_resize_impl.h"

namespace orvelle::xtray {

std::vector<uint32_t> fit(const Rgba& picture, int side) {
  std::vector<uint32_t> out(static_cast<size_t>(side) * static_cast<size_t>(side), 0);
  if (side <= 0 || picture.bytes.empty()) return out;
  const double scale = std::min(double(side) / picture.width, double(side) / picture.height);
  const int w = std::clamp(int(std::lround(picture.width * scale)), 1, side);
  const int h = std::clamp(int(std::lround(picture.height * scale)), 1, side);
  std::vector<uint8_t> scaled(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  if (!stbir_resize_uint8_generic(picture.bytes.data(), picture.width, picture.height, 0,
                                  scaled.data(), w, h, 0, 4, 3, 0, STBIR_EDGE_CLAMP,
                                  STBIR_FILTER_DEFAULT, STBIR_COLORSPACE_SRGB, nullptr))
    return out;
  const int left = (side - w) / 2, top = (side - h) / 2;
  const uint8_t* s = scaled.data();
  for (int y = 0; y < h; ++y) {
    uint32_t* row = &out[static_cast<size_t>(top + y) * static_cast<size_t>(side) + left];
    for (int x = 0; x < w; ++x, s += 4) {
      const uint32_t a = s[3];
      const auto pre = [a](uint32_t c) { return (c * a + 127) / 255; };
      row[x] = (a << 24) | (pre(s[0]) << 16) | (pre(s[1]) << 8) | pre(s[2]);
    }
  }
  return out;
}

}  // namespace orvelle::xtray
